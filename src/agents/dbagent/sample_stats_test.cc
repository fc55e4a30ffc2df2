#include "agents/dbagent/sample_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents/dbagent/options.h"
#include "agents/dbagent/query_log.h"
#include "agents/proto/query/fake_query_event.h"
#include "agents/proto/redis/event.h"
#include "agents/queries/fake_api_client.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/sample_chain/sample_chain.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/test_kit.h"

namespace bm::dbagent {
namespace {

using proto::query::QueryEventPtr;
using S = SampleDigestState;
namespace sample_chain = queryagent::filter::sample_chain;

constexpr int64_t kNow = 1600000000;  // 2020-09-13 12:26:40 UTC
constexpr Duration kMeasured = 250 * kMicrosecond;

// Every test starts from the default options in UTC, with debug lines captured, no query log and
// no extra filters, and leaves the process as it found it.
class SampleStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    saved_ = Opts();
    Opts() = Options{};
    Opts().host_id = 42;
    log_.emplace(log::DEBUG);
    capture_ = log_->lines;
  }
  void TearDown() override {
    log_.reset();
    Opts() = saved_;
    SetQueryLogWriter(nullptr);
    sample_chain::extraSampleFilters().clear();
  }

  Options saved_;
  std::optional<testkit::LogCapture> log_;
  std::shared_ptr<testkit::LogLines> capture_;
};

// A real digest queue whose sender never ticks during a test, over the in-process fake API.
class DigestRig {
 public:
  explicit DigestRig(int64_t size) : ticker_(polytick::New(kSecond, kSecond, clock_)) {
    clock_.waitIdle();
    sub_ = ticker_->Subscribe("DigestQueue");
    auto q = queries::NewDigestQueue(size, 20000, 0, &api_, sub_, nullptr,
                                     [](std::string_view, std::string_view) {});
    EXPECT_TRUE(q.has_value());
    q_ = *q;
  }
  ~DigestRig() {
    sub_->Unsubscribe();
    q_->Close();
    EXPECT_TRUE(q_->WaitSender(SteadyClock::now() + 20 * kSecond));
  }
  queries::DigestQueue* get() { return q_.get(); }

 private:
  polytick::ManualTickClock clock_{Time::fromUnix(kNow, 0)};
  queries::FakeApiClient api_;
  std::shared_ptr<polytick::Ticker> ticker_;
  std::shared_ptr<polytick::Subscriber> sub_;
  std::shared_ptr<queries::DigestQueue> q_;
};

proto::query::Ref<proto::redis::QueryEvent> redisEvent(uint64_t id, std::string_view digest,
                                                       std::string_view text,
                                                       Time ts = Time::fromUnix(kNow, 0),
                                                       Duration d = kMeasured) {
  proto::redis::QueryEvent::Fields f;
  f.query = id;
  f.origin = "10.1.2.3:50000";
  f.verb = "get";
  f.text = text;
  f.digest = digest;
  f.timestamp = ts;
  auto e = proto::redis::QueryEvent::make(f);
  e->setDuration(d);
  return e;
}

// The probability filter's draws in order; 0 (every never-seen query qualifies) once used up.
queryagent::filter::probability::Draw scriptedDraws(std::vector<double> draws) {
  auto left = std::make_shared<std::deque<double>>(draws.begin(), draws.end());
  return [left] {
    if (left->empty()) {
      return 0.0;
    }
    double d = left->front();
    left->pop_front();
    return d;
  };
}

// A wall clock that moves on by `step` after every reading.
class SteppingClock final : public Clock {
 public:
  SteppingClock(Time start, Duration step) : t_(start), step_(step) {}
  Time now() const override {
    std::lock_guard lock(mu_);
    Time t = t_;
    t_ = t_.add(step_);
    return t;
  }
  SteadyTime steadyNow() const override { return SteadyClock::now(); }

 private:
  mutable std::mutex mu_;
  mutable Time t_;
  Duration step_;
};

struct Outcome {
  std::vector<int> codes;
  std::vector<common::QuerySamplePtr> samples;
};

struct RunSpec {
  queries::DigestQueue* digests = nullptr;
  bool sampling = true;
  size_t samples_cap = common::kSamplesQueueCapacity;
  size_t prefill = 0;  // samples already queued (not returned)
  bool mark_truncated = false;
  std::vector<double> draws;
  Duration clock_step{0};
};

// Queues the events, closes the input and runs the task on this thread until it returns.
Outcome runTask(const std::vector<QueryEventPtr>& events, const RunSpec& spec) {
  QueryEventChan in(events.size() + 1);
  for (const QueryEventPtr& e : events) {
    EXPECT_TRUE(in.send(e));
  }
  in.close();
  std::optional<common::QuerySampleChan> samples;
  if (spec.sampling) {
    samples.emplace(spec.samples_cap);
    for (size_t i = 0; i < spec.prefill; i++) {
      EXPECT_TRUE(samples->trySend(std::make_shared<common::QuerySample>()));
    }
  }
  SampleStateChan dropped(10000);
  SteppingClock wall(Time::fromUnix(kNow, 500000000), spec.clock_step);
  SampleStatsEnv env{&wall, scriptedDraws(spec.draws)};
  SampleStats(in, spec.digests, samples ? &*samples : nullptr, &dropped, spec.mark_truncated, env);
  Outcome out;
  while (auto c = dropped.tryRecv()) {
    out.codes.insert(out.codes.end(), c->count, static_cast<int>(c->state));
  }
  if (samples) {
    for (size_t i = 0; i < spec.prefill; i++) {
      (void)samples->tryRecv();
    }
    while (auto q = samples->tryRecv()) {
      out.samples.push_back(*q);
    }
  }
  return out;
}

// A debug line as the logger writes it at DEBUG, after its date and time.
std::string debugLine(const std::string& text) {
  return "[DEBUG] pid[" + std::to_string(::getpid()) + "] " + text + "\n";
}

std::string textOf(uint64_t id) { return "GET k" + std::to_string(id); }

std::string logLine(uint64_t id, std::string_view digest) {
  return "2020-09-13 12:26:40 +0000 UTC," + std::to_string(id) + "," + std::string(digest) + "," +
         textOf(id) + "\n";
}

struct Ev {
  uint64_t id;
  std::string digest;
  bool blacklisted = false;
};

QueryEventPtr makeEvent(const Ev& ev) {
  if (ev.blacklisted) {
    auto e = proto::query::makeFakeEvent();
    e->queryId = ev.id;
    e->digest = ev.digest;
    e->text = textOf(ev.id);
    e->duration = kMeasured;
    e->timestamp = Time::fromUnix(kNow, 0);
    e->blacklisted = true;
    return e;
  }
  return redisEvent(ev.id, ev.digest, textOf(ev.id));
}

TEST_F(SampleStatsTest, DigestsQueryLogAndSelection) {
  struct Case {
    const char* name;
    std::vector<Ev> events{};
    std::vector<int> want_codes{};
    std::vector<uint64_t> want_logged{};   // ids with a query-log line, in order
    std::vector<uint64_t> want_sampled{};  // ids of the queued samples, in order
    int64_t digest_queue = 500;            // 0: none
    bool sampling = true;
    bool dry_run = false;
    bool no_writer = false;
    std::string audit{};  // query-audit-pattern
    size_t samples_cap = common::kSamplesQueueCapacity;
    size_t prefill = 0;
    std::vector<double> draws{};
    Duration clock_step{0};
  };
  const std::vector<Case> cases = {
      {.name = "a new digest: code 6 and one log line; again: neither",
       .events = {{1, "get ?"}, {1, "get ?"}},
       .want_codes = {6, 0, 5},
       .want_logged = {1},
       .want_sampled = {1}},
      {.name = "an empty digest is not offered but goes through the chain",
       .events = {{2, ""}},
       .want_codes = {0},
       .want_sampled = {2}},
      {.name = "a full digest queue: code 7, nothing remembered",
       .events = {{1, "get ?"}, {2, "set ? ?"}, {2, "set ? ?"}},
       .want_codes = {6, 0, 7, 0, 7, 5},
       .want_logged = {1},
       .want_sampled = {1, 2},
       .digest_queue = 1},
      {.name = "the digest's code first, then important, audit, rate-limited, then the outcome",
       .events = {{3, "get ?"}, {3, "get ?"}},
       .want_codes = {6, 3, 2, 0, 3, 2, 4, 5},
       .want_logged = {3},
       .want_sampled = {3},
       .audit = "^GET"},
      {.name = "a full samples queue: code 1",
       .events = {{4, "get ?"}},
       .want_codes = {6, 1},
       .want_logged = {4},
       .samples_cap = 1,
       .prefill = 1},
      {.name = "identifier 0: not offered, no sample", .events = {{0, "get ?"}}, .want_codes = {}},
      {.name = "a blacklisted event is skipped altogether",
       .events = {{5, "get ?", true}, {5, "get ?"}},
       .want_codes = {6, 0},
       .want_logged = {5},
       .want_sampled = {5}},
      {.name = "without a samples queue: digests and log lines, no sample codes",
       .events = {{1, "get ?"}, {1, "get ?"}, {2, ""}},
       .want_codes = {6},
       .want_logged = {1},
       .sampling = false},
      {.name = "dry-run: no digest offered, no log line",
       .events = {{1, "get ?"}, {1, "get ?"}},
       .want_codes = {0, 5},
       .want_sampled = {1},
       .dry_run = true},
      {.name = "no digest queue",
       .events = {{1, "get ?"}},
       .want_codes = {0},
       .want_sampled = {1},
       .digest_queue = 0},
      {.name = "no query log: new digests still give code 6",
       .events = {{1, "get ?"}, {2, "get ?"}},
       .want_codes = {6, 0, 6, 0},
       .want_sampled = {1, 2},
       .no_writer = true},
      {.name = "at most five samples a second from the probability filter",
       .events = {{10, "a"}, {11, "b"}, {12, "c"}, {13, "d"}, {14, "e"}, {15, "f"}, {16, "g"}},
       .want_codes = {6, 0, 6, 0, 6, 0, 6, 0, 6, 0, 6, 5, 6, 5},
       .want_logged = {10, 11, 12, 13, 14, 15, 16},
       .want_sampled = {10, 11, 12, 13, 14}},
      {.name = "a query seen a second ago is sampled only on a high draw",
       .events = {{6, "get ?"}, {6, "get ?"}, {6, "get ?"}},
       .want_codes = {6, 0, 0, 5},
       .want_logged = {6},
       .want_sampled = {6, 6},
       .draws = {0, 0.999, 0.5},
       .clock_step = kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opts().dry_run = c.dry_run;
    sample_chain::extraSampleFilters().clear();
    if (!c.audit.empty()) {
      auto f = queryagent::filter::audit::New(c.audit);
      ASSERT_TRUE(f.has_value());
      sample_chain::extraSampleFilters().push_back(*f);
    }
    testkit::TempDir dir("sample_stats");
    std::shared_ptr<QueryLog> qlog;
    if (!c.no_writer) {
      auto opened = QueryLog::Open(dir.file("q.csv"), 0);
      ASSERT_TRUE(opened.has_value());
      qlog = *opened;
    }
    SetQueryLogWriter(qlog);
    std::optional<DigestRig> rig;
    RunSpec spec;
    if (c.digest_queue > 0) {
      rig.emplace(c.digest_queue);
      spec.digests = rig->get();
    }
    spec.sampling = c.sampling;
    spec.samples_cap = c.samples_cap;
    spec.prefill = c.prefill;
    spec.draws = c.draws;
    spec.clock_step = c.clock_step;
    std::vector<QueryEventPtr> events;
    for (const Ev& ev : c.events) {
      events.push_back(makeEvent(ev));
    }

    Outcome out = runTask(events, spec);

    EXPECT_EQ(out.codes, c.want_codes);
    std::vector<uint64_t> sampled;
    for (const auto& q : out.samples) {
      sampled.push_back(q->Query);
    }
    EXPECT_EQ(sampled, c.want_sampled);
    if (qlog) {
      ASSERT_TRUE(qlog->Close());
      std::string want;
      for (uint64_t id : c.want_logged) {
        for (const Ev& ev : c.events) {
          if (ev.id == id) {
            want += logLine(id, ev.digest);
            break;
          }
        }
      }
      EXPECT_EQ(testkit::slurp(dir.file("q.csv")), want);
    }
    SetQueryLogWriter(nullptr);
  }
}

// On its own thread with a counter that lags behind (a two-code queue): every event queued
// before the input closed is handled, every code arrives in order, then the task returns.
TEST_F(SampleStatsTest, OwnThreadHandlesEverythingQueuedThenReturns) {
  DigestRig rig(500);
  QueryEventChan in(16);
  common::QuerySampleChan samples(common::kSamplesQueueCapacity);
  SampleStateChan dropped(2);
  std::vector<int> got;
  std::thread counter([&] {
    while (auto c = dropped.recv()) {
      got.insert(got.end(), c->count, static_cast<int>(c->state));
    }
  });
  ManualClock wall(Time::fromUnix(kNow, 0));
  std::thread task([&] {
    SampleStats(in, rig.get(), &samples, &dropped, false, {&wall, scriptedDraws({})});
  });
  constexpr uint64_t kIds = 300;
  for (uint64_t i = 0; i < 2 * kIds; i++) {
    const uint64_t id = i % kIds + 1;
    ASSERT_TRUE(in.send(redisEvent(id, "get k" + std::to_string(id), textOf(id))));
  }
  in.close();
  task.join();
  dropped.close();
  counter.join();
  std::vector<int> want;
  for (uint64_t i = 0; i < 2 * kIds; i++) {
    if (i < kIds) {
      want.push_back(6);
    }
    want.push_back(i < 5 ? 0 : 5);  // five samples in the one second, then drops
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(samples.size(), 5u);
}

TEST_F(SampleStatsTest, SampleTextCutAndMarked) {
  struct Case {
    const char* name;
    size_t text_len;
    double min_family_time = 1.0;  // tiny: every measured event is important
    bool mark_switch = false;
    bool digest_truncated = false;
    uint32_t warnings = 0;
    std::string database{};
    size_t want_len = 0;
    bool want_truncated = false;
    std::string want_line{};
  };
  const std::string kId = "0000000000000007/query";
  const std::vector<Case> cases = {
      {.name = "sampled, not important, too long: cut and marked",
       .text_len = 5000,
       .want_len = 4096,
       .want_truncated = true,
       .want_line = "Sample text for query " + kId + " is too long, truncating sample."},
      {.name = "important: kept whole",
       .text_len = 5000,
       .min_family_time = 1e-6,
       .want_len = 5000,
       .want_truncated = false,
       .want_line =
           "capturing sample for " + kId + " db=\"\" len=5000 warn=false error=false tags=0"},
      {.name = "exactly the limit: neither cut nor marked",
       .text_len = 4096,
       .want_len = 4096,
       .want_truncated = false,
       .want_line =
           "capturing sample for " + kId + " db=\"\" len=4096 warn=false error=false tags=0"},
      {.name = "important beyond its own limit: cut",
       .text_len = 20000,
       .min_family_time = 1e-6,
       .want_len = 16384,
       .want_truncated = true,
       .want_line = "Sample text for important query " + kId + " is too long, truncating sample."},
      {.name = "a truncated digest with the switch: marked, not cut",
       .text_len = 5,
       .mark_switch = true,
       .digest_truncated = true,
       .want_len = 5,
       .want_truncated = true,
       .want_line = "Sample text for query " + kId + " was truncated."},
      {.name = "a truncated digest with the switch, important: marked, not cut",
       .text_len = 5,
       .min_family_time = 1e-6,
       .mark_switch = true,
       .digest_truncated = true,
       .want_len = 5,
       .want_truncated = true,
       .want_line = "Sample text for important query " + kId + " was truncated."},
      {.name = "a truncated digest without the switch: not marked",
       .text_len = 5,
       .digest_truncated = true,
       .want_len = 5,
       .want_truncated = false,
       .want_line = "capturing sample for " + kId + " db=\"\" len=5 warn=false error=false tags=0"},
      {.name = "warnings make it important; the line quotes the database",
       .text_len = 5,
       .warnings = 2,
       .database = "my\"db",
       .want_len = 5,
       .want_truncated = false,
       .want_line =
           "capturing sample for " + kId + " db=\"my\\\"db\" len=5 warn=true error=false tags=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opts().sample_min_family_time = c.min_family_time;
    auto e = proto::query::makeFakeEvent();
    e->queryId = 7;
    e->text = std::string(c.text_len, 'x');
    e->duration = kMeasured;
    e->timestamp = Time::fromUnix(kNow, 0);
    e->digestTruncated = c.digest_truncated;
    e->warnings = c.warnings;
    e->database = c.database;
    RunSpec spec;
    spec.mark_truncated = c.mark_switch;
    (void)capture_->take();
    Outcome out = runTask({e}, spec);
    ASSERT_EQ(out.samples.size(), 1u);
    EXPECT_EQ(out.samples[0]->Text, std::string(c.want_len, 'x'));
    EXPECT_EQ(out.samples[0]->Truncated, c.want_truncated);
    EXPECT_NE(capture_->take().find(debugLine(c.want_line)), std::string::npos) << c.want_line;
  }
}

TEST_F(SampleStatsTest, SampleFieldsFromRedisEvents) {
  struct Case {
    const char* name;
    QueryEventPtr event;
    common::QuerySample want;
  };
  proto::redis::QueryEvent::Fields kept;
  kept.query = 0x0123456789abcdefULL;
  kept.origin = "10.1.2.3:50000";
  kept.verb = "get";
  kept.text = "GET k";
  kept.digest = "get ?";
  kept.timestamp = Time::fromUnix(kNow, 890000000);
  auto withText = proto::redis::QueryEvent::make(kept);
  withText->setDuration(kMeasured);
  proto::redis::QueryEvent::Fields dropped = kept;
  dropped.text_kept = false;
  dropped.text = "";
  dropped.timestamp = Time();  // the decoder's zero time, after a flush of buffered data
  auto withoutText = proto::redis::QueryEvent::make(dropped);
  withoutText->setDuration(1500 * kMillisecond);

  common::QuerySample full;
  full.Query = 0x0123456789abcdefULL;
  full.Origin = "10.1.2.3:50000";
  full.Host = 42;
  full.Ts = kNow;
  full.Latency = 0.00025;
  full.Text = "GET k";
  common::QuerySample empty = full;
  empty.Ts = 0;
  empty.Latency = 1.5;
  empty.Text = "";
  empty.TextEmptyReason = "sampling-disabled";
  const std::vector<Case> cases = {
      {"text kept, a real time", withText, full},
      {"text not kept, the zero time: Ts 0", withoutText, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = runTask({c.event}, RunSpec{});
    ASSERT_EQ(out.samples.size(), 1u);
    EXPECT_EQ(*out.samples[0], c.want);
  }
}

// An event type offering a plan and internal values (no event of the agent does).
class PlanEvent final : public proto::query::QueryEventDefaults,
                        public QueryEventWithPlan,
                        public proto::query::QueryEventInternal {
 public:
  std::string plan;
  std::map<std::string, std::vector<uint8_t>> internal;

  uint64_t QueryID() const override { return 9; }
  std::string_view Text() const override { return "GET k"; }
  bm::Duration Duration() const override { return kMeasured; }
  bm::Time Timestamp() const override { return Time::fromUnix(kNow, 0); }
  std::string Plan() const override { return plan; }
  const std::map<std::string, std::vector<uint8_t>>& Internal() const override { return internal; }
};

TEST_F(SampleStatsTest, PlanAndInternalOnlyWhenOfferedAndNotEmpty) {
  struct Case {
    const char* name;
    std::string plan;
    std::map<std::string, std::vector<uint8_t>> internal;
    std::optional<std::string> want_plan;
    std::map<std::string, std::string> want_internal;
  };
  const std::vector<Case> cases = {
      {"empty plan and map: absent", "", {}, std::nullopt, {}},
      {"both given",
       "seq scan",
       {{"k", {0, 0xff, 'a'}}},
       "seq scan",
       {{"k", std::string("\0\xff"
                          "a",
                          3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = proto::query::makeRef<PlanEvent>();
    e->plan = c.plan;
    e->internal = c.internal;
    Outcome out = runTask({e}, RunSpec{});
    ASSERT_EQ(out.samples.size(), 1u);
    EXPECT_EQ(out.samples[0]->Plan, c.want_plan);
    EXPECT_EQ(out.samples[0]->Internal, c.want_internal);
  }
}

TEST_F(SampleStatsTest, QueryLogRecords) {
  testkit::TempDir dir("sample_stats");
  auto opened = QueryLog::Open(dir.file("q.csv"), 0);
  ASSERT_TRUE(opened.has_value());
  SetQueryLogWriter(*opened);
  logQuery(*redisEvent(10389351385245495218ULL, "get k", "GET k",
                       Time::fromUnix(1614834367, 890000000)));
  logQuery(*redisEvent(1, "set ? ?", "SET k \"v,1\"", Time()));
  ASSERT_TRUE((*opened)->Flush());
  EXPECT_EQ(testkit::slurp(dir.file("q.csv")),
            "2021-03-04 05:06:07.89 +0000 UTC,10389351385245495218,get k,GET k\n"
            "0001-01-01 00:00:00 +0000 UTC,1,set ? ?,\"SET k \"\"v,1\"\"\"\n");
}

// The frame's flusher runs on its own thread while the task writes: every line whole, in order.
TEST_F(SampleStatsTest, QueryLogFlushedWhileTheTaskWrites) {
  constexpr uint64_t kDigests = 3000;
  testkit::TempDir dir("sample_stats");
  auto opened = QueryLog::Open(dir.file("q.csv"), 256);
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<QueryLog> qlog = *opened;
  SetQueryLogWriter(qlog);
  DigestRig rig(kDigests);
  QueryEventChan in(64);
  SampleStateChan dropped(2 * kDigests);
  std::thread task([&] { SampleStats(in, rig.get(), nullptr, &dropped, false); });
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) {
      EXPECT_TRUE(qlog->Flush());
    }
  });
  std::string want;
  for (uint64_t id = 1; id <= kDigests; id++) {
    const std::string digest = "get k" + std::to_string(id);
    ASSERT_TRUE(in.send(redisEvent(id, digest, textOf(id))));
    want += logLine(id, digest);
  }
  in.close();
  task.join();
  done = true;
  flusher.join();
  ASSERT_TRUE(qlog->Close());
  EXPECT_TRUE(testkit::slurp(dir.file("q.csv")) == want);
  size_t codes = 0;
  while (auto c = dropped.tryRecv()) {
    EXPECT_EQ(c->state, SampleDigestState::digests_sent);
    codes += c->count;
  }
  EXPECT_EQ(codes, kDigests);
}

// A log on a full disk: each failed record is the debug line, and the task goes on.
TEST_F(SampleStatsTest, QueryLogOnAFullDisk) {
  auto opened = QueryLog::Open("/dev/full", 16);
  ASSERT_TRUE(opened.has_value());
  SetQueryLogWriter(*opened);
  DigestRig rig(500);
  RunSpec spec;
  spec.digests = rig.get();
  std::vector<QueryEventPtr> events;
  for (uint64_t id = 1; id <= 3; id++) {
    events.push_back(redisEvent(id, "get k" + std::to_string(id), textOf(id)));
  }
  (void)capture_->take();
  Outcome out = runTask(events, spec);
  EXPECT_EQ(out.codes, (std::vector<int>{6, 0, 6, 0, 6, 0}));
  const std::string lines = capture_->take();
  for (int id = 1; id <= 3; id++) {
    EXPECT_NE(lines.find(debugLine("Couldn't log query " + std::to_string(id))), std::string::npos)
        << lines;
  }
}

// The builder refuses only what the start-up's checks refuse; here it is a panic for the runner.
TEST_F(SampleStatsTest, AChainTheOptionsCannotMakeIsAPanic) {
  Opts().max_sample_slots = kMaxSketchSize + 1;
  QueryEventChan in(1);
  in.close();
  common::QuerySampleChan samples(1);
  EXPECT_THROW(SampleStats(in, nullptr, &samples, nullptr, false), Panic);
}

}  // namespace
}  // namespace bm::dbagent
