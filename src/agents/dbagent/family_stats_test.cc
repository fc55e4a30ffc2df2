#include "agents/dbagent/family_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bm::dbagent {
namespace {

// An event with only the facts a family reads.
class Event final : public proto::query::QueryEvent {
 public:
  int64_t duration = 0;
  int64_t lock = 0;
  uint64_t affected = 0;
  uint64_t examined = 0;
  uint64_t sent = 0;
  uint32_t warnings = 0;
  bool slow = false;
  bool bad_index = false;
  bool no_index = false;
  std::string error;

  std::string_view Action() const override { return "query"; }
  uint64_t AffectedRows() const override { return affected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return bad_index; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return {}; }
  std::string_view Digest() const override { return {}; }
  bool DigestIsTruncated() const override { return false; }
  bm::Duration Duration() const override { return bm::Duration{duration}; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  bm::Duration LockTime() const override { return bm::Duration{lock}; }
  bool NoIndexFlag() const override { return no_index; }
  std::string_view Origin() const override { return {}; }
  uint64_t QueryID() const override { return 0; }
  uint64_t SentRows() const override { return sent; }
  bool SlowQueryFlag() const override { return slow; }
  std::span<const proto::query::Tag> Tags() const override { return proto::query::noTags(); }
  std::string_view Text() const override { return {}; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return true; }
  bm::Time Timestamp() const override { return {}; }
  std::string_view User() const override { return {}; }
  std::string_view Verb() const override { return {}; }
  uint32_t Warnings() const override { return warnings; }
};

struct Add {
  std::function<void(Event&)> set;
  bool timed = true;
  bool explain = false;
};

std::map<std::string, double> points(const telemetry::Sample& s) {
  std::map<std::string, double> out;
  for (const telemetry::Specimen& p : s.Points) {
    EXPECT_EQ(p.Type, 'c') << p.Name;
    out[p.Name] = p.Value;
  }
  return out;
}

// Restores the process-wide values after a test changed them.
struct ProcessValues {
  ProcessValues(uint64_t scale, std::string kind) {
    SubsamplingScale() = scale;
    DatabaseKind() = std::move(kind);
  }
  ~ProcessValues() {
    SubsamplingScale() = 1;
    DatabaseKind().clear();
  }
};

TEST(FamilyStats, EventsIntoPoints) {
  struct Case {
    std::string name;
    std::vector<Add> adds;
    uint64_t scale = 1;
    std::string kind;
    bool kinds = false;
    std::function<void(familyStats&)> prep;
    std::map<std::string, double> want;  // names after "f"
  };
  const auto rows = [](Event& e) {
    e.affected = 1;
    e.examined = 2;
    e.sent = 3;
    e.error = "E1";
  };
  const auto dur = [](int64_t ns) { return [ns](Event& e) { e.duration = ns; }; };
  const auto err = [](const char* text) { return [text](Event& e) { e.error = text; }; };
  const std::vector<Case> cases = {
      {"only untimed events: rows and errors, no times",
       {{rows, false}, {rows, false}},
       1,
       "",
       false,
       nullptr,
       {{".affected_rows.tput", 2},
        {".rows_examined.tput", 4},
        {".rows_sent.tput", 6},
        {".errors.tput", 2},
        {".errors.e1.tput", 2}}},
      {"2500999 ns, scale 1",
       {{dur(1000000)}, {dur(1500999)}},
       1,
       "",
       false,
       nullptr,
       {{".tput", 2}, {".time_us", 2500}, {".p99_latency_us", 1000}}},
      {"2500999 ns, scale 4",
       {{dur(1000000)}, {dur(1500999)}},
       4,
       "",
       false,
       nullptr,
       {{".tput", 8}, {".time_us", 10003}, {".p99_latency_us", 1000}}},
      {"lock time when not zero",
       {{[](Event& e) {
         e.duration = 7000;
         e.lock = 5999;
       }}},
       1,
       "",
       false,
       nullptr,
       {{".tput", 1}, {".time_us", 7}, {".lock_time_us", 5}, {".p99_latency_us", 7}}},
      {"p99 from the stream, not scaled",
       {{dur(3000000), true, false}},
       4,
       "",
       false,
       nullptr,
       {{".tput", 4}, {".time_us", 12000}, {".p99_latency_us", 3000}}},
      {"an unmeasured event is timed",
       {{dur(1000), true, false}},
       1,
       "",
       false,
       nullptr,
       {{".tput", 1}, {".time_us", 1}, {".p99_latency_us", 1}}},
      {"codes that scrub alike share an entry; kinds with the database kind",
       {{err("Err 1"), false}, {err("err-1"), false}, {err("..."), false}},
       1,
       "redis",
       true,
       nullptr,
       {{".errors.tput", 2},
        {".errors.redis.tput", 2},
        {".errors.err_1.tput", 2},
        {".errors.redis.err_1.tput", 2}}},
      {"no kind names while the database kind is empty",
       {{err("x"), false}, {err("x"), false}},
       1,
       "",
       true,
       nullptr,
       {{".errors.tput", 2}, {".errors.x.tput", 2}}},
      {"an explain sample adds rows only",
       {{[](Event& e) {
           e.sent = 4;
           e.warnings = 2;
           e.slow = e.bad_index = e.no_index = true;
           e.error = "boom";
         },
         false, true}},
       1,
       "redis",
       true,
       nullptr,
       {{".rows_sent.tput", 4}}},
      {"warnings and flags",
       {{[](Event& e) {
           e.warnings = 2;
           e.slow = e.bad_index = e.no_index = true;
         },
         false}},
       3,
       "",
       false,
       nullptr,
       {{".warnings.tput", 6},
        {".slow.tput", 3},
        {".no_good_index.tput", 3},
        {".no_index.tput", 3}}},
      {"error counts wrap in 32 bits",
       {},
       2,
       "redis",
       false,
       [](familyStats& f) {
         f.TotalErrors = 1;
         f.Errors.push_back(errorStat{"x", 0x80000001u});
       },
       {{".errors.tput", 2}, {".errors.x.tput", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessValues pv(c.scale, c.kind);
    familyStats f;
    if (c.prep) {
      c.prep(f);
    }
    for (const Add& a : c.adds) {
      Event e;
      a.set(e);
      f.add(e, a.timed, a.explain);
    }
    telemetry::Sample s(1, 2);
    addSpecimens("f", c.kinds, f, s);
    std::map<std::string, double> want;
    for (const auto& [suffix, v] : c.want) {
      want["f" + suffix] = v;
    }
    EXPECT_EQ(points(s), want);
    EXPECT_EQ(f.Count, 0u);  // reset
    EXPECT_TRUE(f.Errors.empty());
    EXPECT_EQ(f.Quantiles.Query(0.99), 0);
  }
}

TEST(FamilyStats, AFamilyEmittedTwiceHoldsOnlyWhatCameBetween) {
  familyStats f;
  Event e;
  e.duration = 2000000;
  e.error = "x";
  f.add(e, true, false);
  f.add(e, true, false);
  telemetry::Sample first(1, 2);
  addSpecimens("f", false, f, first);
  EXPECT_EQ(points(first)["f.tput"], 2);
  const size_t room = f.Errors.capacity();
  EXPECT_GE(room, 1u);  // kept for the next interval

  telemetry::Sample empty(1, 3);
  addSpecimens("f", false, f, empty);
  EXPECT_TRUE(empty.Points.empty());

  e.duration = 4000000;
  e.error.clear();
  f.add(e, true, false);
  telemetry::Sample second(1, 4);
  addSpecimens("f", false, f, second);
  EXPECT_EQ(points(second), (std::map<std::string, double>{
                                {"f.tput", 1}, {"f.time_us", 4000}, {"f.p99_latency_us", 4000}}));
  EXPECT_EQ(f.Errors.capacity(), room);
}

// A plain event adds the same through either path; the test fails if isPlain lets through an
// event with something more to add.
TEST(FamilyStats, PlainEventsAddAsAnyOther) {
  struct Case {
    const char* name;
    std::function<void(Event&)> set;
    bool plain;
  } cases[] = {
      {"duration only", [](Event&) {}, true},
      {"lock time", [](Event& e) { e.lock = 5; }, false},
      {"affected rows", [](Event& e) { e.affected = 1; }, false},
      {"examined rows", [](Event& e) { e.examined = 1; }, false},
      {"sent rows", [](Event& e) { e.sent = 1; }, false},
      {"warnings", [](Event& e) { e.warnings = 1; }, false},
      {"slow", [](Event& e) { e.slow = true; }, false},
      {"bad index", [](Event& e) { e.bad_index = true; }, false},
      {"no index", [](Event& e) { e.no_index = true; }, false},
      {"error", [](Event& e) { e.error = "ERR"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event e;
    e.duration = 1500;
    c.set(e);
    proto::query::QueryEventFacts facts;
    e.Facts(facts);
    ASSERT_EQ(familyStats::isPlain(facts), c.plain);
    if (!c.plain) {
      continue;
    }
    for (bool timed : {true, false}) {
      familyStats full;
      familyStats plain;
      full.add(facts, timed, false);
      plain.addPlain(facts, timed);
      telemetry::Sample a(1, 2);
      telemetry::Sample b(1, 2);
      addSpecimens("f", false, full, a);
      addSpecimens("f", false, plain, b);
      EXPECT_EQ(points(a), points(b));
    }
  }
}

// The picks of one interval: its first 500 events, then a share that follows from the count of
// the interval before (every event while a family is quiet, a tenth after a second of 30,000), and
// a surge stays bounded to a few thousand; each one taken stands for the events up to the next.
TEST(QuantilePicks, TakeAnEvenShareBoundedPerInterval) {
  struct Case {
    const char* name;
    uint32_t before;  // events in the interval before
    uint32_t events;
    uint32_t taken;
  } cases[] = {
      {"quiet before", 0, 1000, 1000},
      {"steady 30,000", 30000, 30000, 3450},
      {"quiet after busy", 30000, 5, 5},
      {"rate doubled", 30000, 60000, 4487},
      {"surge of 100,000", 0, 100000, 6761},
      {"surge of 1,000,000", 0, 1000000, 8474},
      {"steady 2,000,000", 2000000, 2000000, 3497},
      {"a tail after a busy second", 300000, 240, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantilePicks p;
    for (uint32_t i = 0; i < c.before; i++) {
      (void)p.take();
    }
    p.reset();
    uint32_t taken = 0;
    uint64_t weight = 0;
    uint32_t last = 0;  // the width of the last one taken
    bool first = false;
    for (uint32_t i = 0; i < c.events; i++) {
      const uint32_t w = p.take();
      taken += w != 0 ? 1 : 0;
      weight += w;
      last = w != 0 ? w : last;
      first = first || (i == 0 && w != 0);
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_TRUE(first);
    // The widths add up to the events, but for those after the last one taken.
    EXPECT_GE(weight, c.events);
    EXPECT_LT(weight, uint64_t{c.events} + last);
  }
}

TEST(Histogram, BandsAndNames) {
  histogram h = newLatencyHistogram();
  telemetry::Sample zero(1, 2);
  h.AddSpecimen(zero);  // written even when every count is 0
  std::vector<std::string> names;
  const std::vector<std::string> want = {
      "host.totals.queries.latency.band_0000000us_0000100us.count",
      "host.totals.queries.latency.band_0000100us_0000500us.count",
      "host.totals.queries.latency.band_0000500us_0001000us.count",
      "host.totals.queries.latency.band_0001000us_0005000us.count",
      "host.totals.queries.latency.band_0005000us_0010000us.count",
      "host.totals.queries.latency.band_0010000us_0020000us.count",
      "host.totals.queries.latency.band_0020000us_0040000us.count",
      "host.totals.queries.latency.band_0040000us_0080000us.count",
      "host.totals.queries.latency.band_0080000us_0160000us.count",
      "host.totals.queries.latency.band_0160000us_0320000us.count",
      "host.totals.queries.latency.band_0320000us_0640000us.count",
      "host.totals.queries.latency.band_0640000us_1000000us.count",
      "host.totals.queries.latency.band_1000000us_inf.count",
  };
  ASSERT_EQ(zero.Points.size(), want.size());
  for (const auto& p : zero.Points) {
    names.push_back(p.Name);
    EXPECT_EQ(p.Value, 0);
    EXPECT_EQ(p.Type, 'c');
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, want);

  struct Inc {
    double x;
    int band;  // 1-based; 0: not counted
  };
  const Inc incs[] = {
      {0.0001, 1},
      {0.00010001, 2},
      {1.5, 13},
      {1.0, 12},
      {0.0000005, 0},
      {1e-6, 0},
      {durationSeconds(bm::Duration{1000}), 0},
      {durationSeconds(bm::Duration{100000}), 1},
      {durationSeconds(bm::Duration{100010}), 2},
      // The band of the last duration is tried first: each edge, from within and from beside.
      {0.0003, 2},
      {0.0005, 2},
      {0.0001, 1},
      {0.00050001, 3},
      {0.0005, 2},
      {0.0002, 2},
  };
  for (const Inc& c : incs) {
    SCOPED_TRACE(c.x);
    h.Reset();
    h.Inc(c.x);
    for (size_t i = 0; i < h.bands().size(); ++i) {
      EXPECT_EQ(h.bands()[i].count, static_cast<int>(i) + 1 == c.band ? 1u : 0u) << i;
    }
  }
  EXPECT_EQ(durationSeconds(bm::Duration{100000}), 0.0001);
  EXPECT_EQ(durationSeconds(bm::Duration{1000}), 1e-6);
  EXPECT_EQ(durationSeconds(bm::Duration{2500000001}), 2.500000001);

  // Band counts are not scaled.
  ProcessValues pv(4, "redis");
  h.Reset();
  h.Inc(0.003);
  h.Inc(0.003);
  telemetry::Sample s(1, 2);
  h.AddSpecimen(s);
  EXPECT_EQ(s.Points.find("host.totals.queries.latency.band_0001000us_0005000us.count")->Value, 2);
  h.Reset();
  for (const auto& b : h.bands()) {
    EXPECT_EQ(b.count, 0u);
  }
}

}  // namespace
}  // namespace bm::dbagent
