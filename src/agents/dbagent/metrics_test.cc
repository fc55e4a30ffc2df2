// The metrics task over in-process queues, its ticks from real tickers on a hand-stepped clock and
// its wall clock a ManualClock.
#include "agents/dbagent/metrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agents/dbagent/family_stats.h"
#include "agents/proto/query/fake_query_event.h"
#include "agents/queryagent/fanout.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/test_kit.h"

namespace bm::dbagent {
namespace {

using proto::query::FakeQueryEvent;
using proto::query::QueryEventPtr;
using telemetry::Sample;

constexpr uint64_t kHost = 4242;
constexpr uint64_t kId = 0x0123456789abcdefULL;
constexpr const char* kBand = "host.totals.queries.latency.band_";

proto::query::Ref<FakeQueryEvent> redisEvent(uint64_t id = kId, Duration d = 250 * kMicrosecond,
                                             std::string verb = "get") {
  auto e = proto::query::makeRef<FakeQueryEvent>();
  e->queryId = id;
  e->duration = d;
  e->verb = std::move(verb);
  return e;
}

// The points of a sample by name: value and type.
std::map<std::string, std::pair<double, char>> pointsOf(const Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& p : s.Points) {
    out[p.Name] = {p.Value, p.Type};
  }
  return out;
}

double value(const Sample& s, const std::string& name) {
  const auto* p = s.Points.find(name);
  return p == nullptr ? -1 : p->Value;
}

double bandSum(const Sample& s) {
  double sum = 0;
  for (const auto& p : s.Points) {
    if (p.Name.starts_with(kBand)) {
      sum += p.Value;
    }
  }
  return sum;
}

struct RigOptions {
  bool dryRun = false;
  Duration minuteOffset = -kSecond;  // negative: the first tick one period after the start
  Duration minutePeriod = 60 * kSecond;
  bool withQueryTags = false;
  size_t queryTagsCapacity = 4096;
  TagBlocker block;
  std::function<void(MetricsSettings&)> settings;
};

class Rig {
 public:
  explicit Rig(RigOptions o = {}) : opts_(std::move(o)), queryTags_(opts_.queryTagsCapacity) {
    TimingThreshold() = -1;
    DatabaseKind() = "redis";
    settings_.hostId = kHost;
    settings_.dryRun = opts_.dryRun;
    settings_.disableDbMetrics = true;
    settings_.disableUserMetrics = true;
    settings_.disableCallerMetrics = true;
    settings_.clock = &gate_;
    settings_.status = &status_;
    if (opts_.settings) {
      opts_.settings(settings_);
    }
    flushTicker_ = polytick::New(kSecond, kSecond, clock_);
    minuteTicker_ = polytick::New(opts_.minuteOffset, opts_.minutePeriod, clock_);
    clock_.waitIdle(2);
    start();
  }
  ~Rig() {
    stop();
    flushTicker_->Stop();
    minuteTicker_->Stop();
  }

  void start() {
    flushSub_ = flushTicker_->Subscribe("SampleMetrics");
    minuteSub_ = minuteTicker_->Subscribe("SampleMetrics.minute");
    auto& f = flushSub_->C();
    auto& m = minuteSub_->C();
    done_ = false;
    task_ = std::thread([this, &f, &m] {
      SampleMetrics(events_, stats_, f, m, opts_.block, opts_.withQueryTags ? &queryTags_ : nullptr,
                    nullptr, nullptr, settings_);
      done_ = true;
    });
    // Once the task took an event it has started, and its clocks readings are made.
    settle();
  }
  // Ends the task by ending its flush ticks.
  void stop() {
    if (task_.joinable()) {
      flushSub_->Unsubscribe();
      minuteSub_->Unsubscribe();
      task_.join();
    }
  }

  // Sends the events and waits until the task took them.
  void send(std::initializer_list<QueryEventPtr> evs) { send(std::vector<QueryEventPtr>(evs)); }
  void send(const std::vector<QueryEventPtr>& evs) {
    for (const auto& e : evs) {
      ASSERT_TRUE(events_.send(e));
    }
    ASSERT_TRUE(testkit::waitFor([&] { return events_.size() == 0; }, std::chrono::seconds(20),
                                 std::chrono::milliseconds(1)));
  }
  // Waits until the task has handled everything before this call, ticks included. A probe (a
  // blacklisted event, which the task ignores) is handled once the task lets its batch go, which
  // leaves the probe with our reference only. One probe is not enough: the task may take it into
  // a batch it was still gathering when the tick came. Once that batch is done, the task reads
  // any waiting tick before it takes a second probe.
  void settle() {
    for (int i = 0; i < 2; i++) {
      auto probe = proto::query::makeRef<FakeQueryEvent>();
      probe->blacklisted = true;
      ASSERT_TRUE(events_.send(probe));
      ASSERT_TRUE(testkit::waitFor([&] { return probe->refCount() == 1; }, std::chrono::seconds(20),
                                   std::chrono::milliseconds(1)));
    }
  }
  // Moves both clocks and waits for what the tickers set off.
  void advance(Duration d) {
    gate_.advance(d);
    clock_.advance(d);
    clock_.waitIdle(2);
    settle();
  }
  // One second on both clocks; the sample of the flush, if any.
  std::optional<Sample> tick() {
    gate_.advance(kSecond);
    clock_.advance(kSecond);
    clock_.waitIdle(2);
    if (events_.isClosed()) {
      // No probe possible: wait for the sample itself.
      return stats_.recvUntil(SteadyClock::now() + 5 * kSecond);
    }
    settle();
    return stats_.tryRecv();
  }

  polytick::ManualTickClock clock_{Time::fromUnix(1600000000, 0)};
  ManualClock gate_{Time::fromUnix(1600000000, 0)};
  RigOptions opts_;
  MetricsSettings settings_;
  dbstatus::Status status_{gate_};
  Chan<QueryEventPtr> events_{1024};
  Chan<Sample> stats_{400};
  Chan<QueryTag> queryTags_;
  std::shared_ptr<polytick::Ticker> flushTicker_, minuteTicker_;
  std::shared_ptr<polytick::Subscriber> flushSub_, minuteSub_;
  std::thread task_;
  std::atomic<bool> done_{false};
};

TEST(SampleMetrics, OneRedisEventGivesItsPoints) {
  Rig rig;
  rig.gate_.advance(kSecond);
  rig.send({redisEvent()});
  auto s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, kHost);
  EXPECT_EQ(s->Timestamp, 1600000001u);
  auto points = pointsOf(*s);
  std::map<std::string, std::pair<double, char>> want;
  for (const std::string prefix :
       {"host.queries.q.0123456789abcdef", "host.totals.queries", "host.verbs.get"}) {
    want[prefix + ".tput"] = {1, 'c'};
    want[prefix + ".time_us"] = {250, 'c'};
    want[prefix + ".p99_latency_us"] = {250, 'c'};
  }
  want["agents.bm_redis_query.queries.tput"] = {1, 'd'};
  want["host.totals.queries.digest_truncated.tput"] = {0, 'd'};
  int bands = 0;
  for (auto it = points.begin(); it != points.end();) {
    if (it->first.starts_with(kBand)) {
      EXPECT_EQ(it->second.second, 'c') << it->first;
      bands++;
      it = points.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(bands, 13);
  EXPECT_EQ(bandSum(*s), 1);
  EXPECT_EQ(points, want);
  EXPECT_TRUE(rig.status_.IsAlive());
}

// A family touched once is emitted once; afterwards a flush does no work for it until it is
// touched again, and the minute's sweep removes exactly the families without an event since the
// last flush.
TEST(SampleMetrics, FlushesVisitOnlyTouchedFamiliesAndTheSweepOnlyIdleOnes) {
  RigOptions o;
  o.minuteOffset = 1500 * kMillisecond;  // minute ticks at 1.5 s past every 10 s
  o.minutePeriod = 10 * kSecond;
  MetricsProbe probe;
  o.settings = [&probe](MetricsSettings& s) { s.probe = &probe; };
  Rig rig(o);
  std::vector<QueryEventPtr> evs;
  for (uint64_t id = 1; id <= 50; id++) {
    evs.push_back(redisEvent(id));
  }
  rig.send(evs);
  auto s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(probe.familiesVisited, 50u);
  EXPECT_EQ(value(*s, "host.queries.q.0000000000000032.tput"), 1);

  // Ten of them again; then the sweep at 1.5 s keeps those ten.
  evs.resize(10);
  rig.send(evs);
  rig.advance(500 * kMillisecond);
  EXPECT_EQ(probe.queryFamilies, 10u);
  s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(probe.familiesVisited, 60u);
  EXPECT_EQ(value(*s, "host.queries.q.000000000000000a.tput"), 1);
  EXPECT_EQ(value(*s, "host.totals.queries.tput"), 10);

  // Quiet seconds: a sample of the bands and totals, no family visited.
  for (int i = 0; i < 3; i++) {
    s = rig.tick();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Points.size(), 15u);
  }
  EXPECT_EQ(probe.familiesVisited, 60u);
  rig.send({redisEvent(3)});
  s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(probe.familiesVisited, 61u);
  EXPECT_EQ(value(*s, "host.queries.q.0000000000000003.tput"), 1);
}

// The samples of a fixed mixed sequence (many digests of every kind, verbs, callers, untimed
// cursor commands, a minute's sweep between) are those the task gave before the flush kept its
// list of touched families: a digest of each sample's points, in name order, against the one
// recorded then.
TEST(SampleMetrics, SamplesOfAMixedSequenceAreAsRecorded) {
  RigOptions o;
  o.minuteOffset = 2500 * kMillisecond;
  o.minutePeriod = 10 * kSecond;
  o.settings = [](MetricsSettings& s) { s.disableCallerMetrics = false; };
  Rig rig(o);
  uint64_t x = 0x2545f4914f6cdd1dULL;
  const auto next = [&x] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  };
  const char* const kinds[] = {"query", "query", "query", "fetch", "execute", "prepare", "close"};
  const char* const verbs[] = {"get", "set", "hget", "lrange", "scan", "incr"};
  std::vector<uint64_t> digests;
  for (int sec = 0; sec < 5; sec++) {
    SCOPED_TRACE(::testing::Message() << "second " << sec);
    std::vector<QueryEventPtr> evs;
    for (int i = 0; i < 700; i++) {
      auto e =
          redisEvent(1 + next() % (sec == 3 ? 40 : 400),
                     Duration(1000 + static_cast<int64_t>(next() % 3000000)), verbs[next() % 6]);
      e->action = kinds[next() % 7];
      e->cursorOp = e->verb == "scan";
      e->origin = fmt::format("10.0.0.{}:{}", next() % 5, 40000 + next() % 100);
      evs.push_back(e);
    }
    rig.send(evs);
    if (sec == 2) {
      rig.advance(500 * kMillisecond);  // the sweep, half a second into the next second
    }
    auto s = rig.tick();
    ASSERT_TRUE(s.has_value());
    std::vector<std::string> lines;
    for (const auto& p : s->Points) {
      lines.push_back(fmt::format("{} {} {}", p.Name, p.Type, p.Value));
    }
    std::sort(lines.begin(), lines.end());
    uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
    for (const std::string& l : lines) {
      for (char c : l + "\n") {
        h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
      }
    }
    digests.push_back(h);
    std::printf("second %d: %zu points, digest %016llx\n", sec, lines.size(),
                static_cast<unsigned long long>(h));
  }
  const std::vector<uint64_t> recorded = {0x73e3776621ddca28ULL, 0x83501474a67e6878ULL,
                                          0xeffc76b5b20b1fe7ULL, 0x19e9252500dae76aULL,
                                          0xaa700d24e6009686ULL};
  EXPECT_EQ(digests, recorded);
}

// Past the bound of live query families a new digest still counts in the host totals and its
// verb, gets no family of its own, and the minute's debug line says how many events did so; the
// sweep then makes room again.
TEST(SampleMetrics, NewDigestsPastTheFamilyBoundCountInTheTotals) {
  RigOptions o;
  o.minuteOffset = 1500 * kMillisecond;  // minute ticks at 1.5 s past every 10 s
  o.minutePeriod = 10 * kSecond;
  o.settings = [](MetricsSettings& s) { s.maxQueryFamilies = 2; };
  auto saved = log::currentWriter();
  const int saved_level = log::Level();
  auto capture = std::make_shared<testkit::LogLines>();
  log::UseDestination(capture);
  log::SetLevel(log::DEBUG);
  {
    Rig rig(o);
    rig.send(
        {redisEvent(1), redisEvent(2), redisEvent(3), redisEvent(4), redisEvent(3), redisEvent(1)});
    auto s = rig.tick();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(value(*s, "host.totals.queries.tput"), 6);
    EXPECT_EQ(value(*s, "host.verbs.get.tput"), 6);
    EXPECT_EQ(value(*s, "host.queries.q.0000000000000001.tput"), 2);
    EXPECT_EQ(value(*s, "host.queries.q.0000000000000002.tput"), 1);
    EXPECT_EQ(value(*s, "host.queries.q.0000000000000003.tput"), -1);
    EXPECT_EQ(value(*s, "host.queries.q.0000000000000004.tput"), -1);
    // The minute's sweep removes the idle families, which makes room for a new one.
    rig.advance(500 * kMillisecond);
    rig.send({redisEvent(5)});
    s = rig.tick();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(value(*s, "host.queries.q.0000000000000005.tput"), 1);
  }
  log::SetLevel(saved_level);
  log::installWriter(saved);
  EXPECT_NE(capture->joined().find("3 events of new query digests in the last minute had no family "
                                   "of their own: 2 query families live, at their bound"),
            std::string::npos)
      << capture->joined();
}

TEST(SampleMetrics, QuietSecondsSweepAndRunningTotals) {
  RigOptions o;
  o.minuteOffset = 3500 * kMillisecond;  // minute ticks at 3.5 s past every 10 s
  o.minutePeriod = 10 * kSecond;
  Rig rig(o);
  rig.send({redisEvent(), redisEvent(), [] {
              auto e = redisEvent();
              e->digestTruncated = true;
              return e;
            }()});
  auto s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, "agents.bm_redis_query.queries.tput"), 3);
  EXPECT_EQ(value(*s, "host.totals.queries.tput"), 3);
  EXPECT_EQ(value(*s, "host.totals.queries.digest_truncated.tput"), 1);

  rig.send({redisEvent()});
  s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, "agents.bm_redis_query.queries.tput"), 4);  // running total
  EXPECT_EQ(value(*s, "host.totals.queries.tput"), 1);            // this second only
  EXPECT_EQ(value(*s, "host.totals.queries.digest_truncated.tput"), 1);

  // A quiet second: the bands and the two running totals, nothing else.
  s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Points.size(), 15u);
  EXPECT_EQ(bandSum(*s), 0);
  EXPECT_EQ(value(*s, "agents.bm_redis_query.queries.tput"), 4);
  // The minute tick removes the idle family: no more samples.
  rig.advance(500 * kMillisecond);
  EXPECT_FALSE(rig.tick().has_value());
  EXPECT_FALSE(rig.tick().has_value());
}

// The caller family kept at hand for a connection's run of events goes with the minute's sweep:
// the same origin afterwards makes the family anew and counts in it.
TEST(SampleMetrics, CallerFamilyMadeAnewAfterTheSweep) {
  RigOptions o;
  o.minuteOffset = 3500 * kMillisecond;  // minute ticks at 3.5 s past every 10 s
  o.minutePeriod = 10 * kSecond;
  o.settings = [](MetricsSettings& s) { s.disableCallerMetrics = false; };
  Rig rig(o);
  auto fromClient = [] {
    auto e = redisEvent();
    e->origin = "10.0.0.7:51234";
    return e;
  };
  rig.send({fromClient(), fromClient()});
  auto s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, "host.callers.10_0_0_7.tput"), 2);
  ASSERT_TRUE(rig.tick().has_value());  // quiet seconds: the families are idle
  ASSERT_TRUE(rig.tick().has_value());
  rig.advance(500 * kMillisecond);  // the sweep
  EXPECT_FALSE(rig.tick().has_value());
  rig.send({fromClient()});
  s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, "host.callers.10_0_0_7.tput"), 1);
}

TEST(SampleMetrics, DryRunSendsASampleOnEveryTick) {
  RigOptions o;
  o.dryRun = true;
  Rig rig(o);
  for (int i = 0; i < 3; i++) {
    auto s = rig.tick();
    ASSERT_TRUE(s.has_value()) << i;
    EXPECT_EQ(s->Points.size(), 15u);
  }
  // The end of the events does not end the task under dry-run.
  rig.events_.close();
  auto s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(rig.done_);
}

// One timed event of a paced sequence: when it arrives (from the start of its second), its query,
// verb and duration.
struct Paced {
  Duration at;
  uint64_t id;
  std::string verb;
  Duration d;
};

// The exact quantile q of the durations, as the nearest rank: the smallest value with at least
// q * n values at or below it.
int64_t exactQuantile(std::vector<int64_t> v, double q) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::max<size_t>(rank, 1) - 1];
}

// Every family's p99 must lie between the exact p97.5 and p99.8 of the durations it counted in its
// second, however the events were paced: after an idle gap, in steady streams with rare slow
// ones, a small family beside a busy one, and more values than the stream's buffer holds. The
// events reach the task as they would from the capture: those of one millisecond in one batch, the
// clock stepped to their time.
TEST(SampleMetrics, P99IsThe99thPercentileOfEachFamily) {
  std::mt19937_64 rng(47);
  std::lognormal_distribution<double> fast(std::log(40000.0), 0.5);   // about 40 us
  std::lognormal_distribution<double> slow(std::log(900000.0), 0.3);  // about 900 us
  const auto ns = [](double v) { return Duration(static_cast<int64_t>(v)); };
  constexpr uint64_t kOther = 0x00000000000beef5ULL;
  struct Case {
    std::string name;
    std::vector<std::vector<Paced>> seconds;
  };
  std::vector<Case> cases;
  {
    // A few events, an idle 10 ms, then a burst of 1,000 whose first one is slow.
    std::vector<Paced> s;
    for (int i = 0; i < 20; i++) {
      s.push_back({i * 100 * kMicrosecond, kId, "get", ns(fast(rng))});
    }
    const Duration burst = 2 * kMillisecond + 10 * kMillisecond;
    s.push_back({burst, kId, "get", ns(slow(rng))});
    for (int i = 1; i < 1000; i++) {
      s.push_back({burst + i * 200 * kNanosecond, kId, "get", ns(fast(rng))});
    }
    cases.push_back({"burst after a gap", {s}});
  }
  {
    // 500 events 100 us apart, every hundredth slow.
    std::vector<Paced> s;
    for (int i = 0; i < 500; i++) {
      s.push_back({i * 100 * kMicrosecond, kId, "get", ns(i % 100 == 0 ? slow(rng) : fast(rng))});
    }
    cases.push_back({"one slow in a hundred", {s}});
  }
  {
    // 300 LRANGEs a second beside 30,000 GETs a second, for two seconds.
    std::lognormal_distribution<double> lrange(std::log(300000.0), 0.4);
    std::vector<std::vector<Paced>> secs;
    for (int sec = 0; sec < 2; sec++) {
      std::vector<Paced> s;
      for (int i = 0; i < 30000; i++) {
        s.push_back({i * 33 * kMicrosecond, kId, "get", ns(fast(rng))});
        if (i % 100 == 0) {
          s.push_back({i * 33 * kMicrosecond, kOther, "lrange", ns(lrange(rng))});
        }
      }
      secs.push_back(std::move(s));
    }
    cases.push_back({"a small family beside a busy one", secs});
  }
  {
    // 3,000 lognormal durations in one second: more than the stream's buffer of 500.
    std::lognormal_distribution<double> wide(std::log(60000.0), 1.0);
    std::vector<Paced> s;
    for (int i = 0; i < 3000; i++) {
      s.push_back({i * 333 * kMicrosecond, kId, "get", ns(wide(rng))});
    }
    cases.push_back({"3,000 lognormal durations", {s}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (size_t sec = 0; sec < c.seconds.size(); sec++) {
      SCOPED_TRACE(::testing::Message() << "second " << sec);
      const std::vector<Paced>& evs = c.seconds[sec];
      std::map<std::string, std::vector<int64_t>> exact;  // by family name
      const SteadyTime start = rig.gate_.steadyNow();
      size_t i = 0;
      while (i < evs.size()) {
        // The events of one millisecond go together.
        const auto slot = evs[i].at / kMillisecond;
        std::vector<QueryEventPtr> batch;
        for (; i < evs.size() && evs[i].at / kMillisecond == slot; i++) {
          const Paced& p = evs[i];
          batch.push_back(redisEvent(p.id, p.d, p.verb));
          exact[fmt::format("host.queries.q.{:016x}", p.id)].push_back(p.d.count());
          exact["host.verbs." + p.verb].push_back(p.d.count());
          exact["host.totals.queries"].push_back(p.d.count());
        }
        rig.gate_.advance(start + evs[i - 1].at - rig.gate_.steadyNow());
        ASSERT_TRUE(rig.events_.sendAll(batch.begin(), batch.end()));
        const auto deadline = SteadyClock::now() + 20 * kSecond;
        while (rig.events_.size() != 0 && SteadyClock::now() < deadline) {
          std::this_thread::yield();
        }
        ASSERT_EQ(rig.events_.size(), 0u);
      }
      rig.gate_.advance(start + kSecond - rig.gate_.steadyNow());
      auto s = rig.tick();
      ASSERT_TRUE(s.has_value());
      for (const auto& [family, durations] : exact) {
        SCOPED_TRACE(family);
        EXPECT_EQ(value(*s, family + ".tput"), static_cast<double>(durations.size()));
        const double p99 = value(*s, family + ".p99_latency_us") * 1000;
        const auto lo = static_cast<double>(exactQuantile(durations, 0.975));
        const auto hi = static_cast<double>(exactQuantile(durations, 0.998));
        EXPECT_GE(p99, lo - 0.5) << "exact p97.5 " << lo << " p99.8 " << hi;
        EXPECT_LE(p99, hi + 0.5) << "exact p97.5 " << lo << " p99.8 " << hi;
      }
    }
  }
}

TEST(SampleMetrics, EventKinds) {
  RigOptions o;
  o.settings = [](MetricsSettings& s) { s.disableCallerMetrics = false; };
  Rig rig(o);
  rig.gate_.advance(kSecond);
  auto make = [](uint64_t id, auto&& fill) {
    auto e = redisEvent(id);
    fill(*e);
    return QueryEventPtr(e);
  };
  rig.send({
      make(1, [](FakeQueryEvent& e) { e.blacklisted = true; }),
      make(2, [](FakeQueryEvent& e) { e.action = "xquery"; }),
      make(3, [](FakeQueryEvent& e) { e.action = ""; }),
      make(4, [](FakeQueryEvent& e) { e.cursorOp = true; }),
      make(5,
           [](FakeQueryEvent& e) {
             e.action = "command";
             e.cursorOp = true;
           }),
      make(6,
           [](FakeQueryEvent& e) {
             e.verb = "GET";
             e.origin = "127.0.0.1:51234";
             e.error = "WRONGTYPE";
           }),
      make(7,
           [](FakeQueryEvent& e) {
             e.action = "fetch";
             e.origin = "[::1]:6379";
           }),
  });
  auto s = rig.tick();
  ASSERT_TRUE(s.has_value());
  auto p = pointsOf(*s);
  // Ignored events make no family and are not counted.
  for (uint64_t id : {1, 2, 3}) {
    EXPECT_EQ(value(*s, fmt::format("host.queries.q.{:016x}.tput", id)), -1) << id;
  }
  EXPECT_EQ(value(*s, "agents.bm_redis_query.queries.tput"), 4);
  // A cursor operation is untimed; an action "c..." is timed whatever it is.
  EXPECT_EQ(value(*s, "host.queries.q.0000000000000004.tput"), -1);
  EXPECT_EQ(value(*s, "host.queries.c.0000000000000005.tput"), 1);
  EXPECT_EQ(value(*s, "host.queries.f.0000000000000007.tput"), 1);
  EXPECT_EQ(value(*s, "host.totals.queries.tput"), 3);
  // Verbs by their scrubbed names, callers without their ports.
  EXPECT_EQ(value(*s, "host.verbs.get.tput"), 3);
  EXPECT_EQ(value(*s, "host.callers.127_0_0_1.tput"), 1);
  EXPECT_EQ(value(*s, "host.callers.1.tput"), 1);
  // The database word of the error names only for digest families and host totals.
  EXPECT_EQ(value(*s, "host.queries.q.0000000000000006.errors.redis.tput"), 1);
  EXPECT_EQ(value(*s, "host.totals.queries.errors.redis.tput"), 1);
  EXPECT_EQ(value(*s, "host.verbs.get.errors.tput"), 1);
  EXPECT_EQ(value(*s, "host.verbs.get.errors.redis.tput"), -1);
  EXPECT_EQ(value(*s, "host.callers.127_0_0_1.errors.redis.tput"), -1);
}

TEST(SampleMetrics, TagPathsWithTaggingOn) {
  SetDisableTagging(false);
  RigOptions o;
  o.withQueryTags = true;
  o.queryTagsCapacity = 3;
  o.settings = [](MetricsSettings& s) {
    s.disableDbMetrics = false;
    s.disableUserMetrics = false;
  };
  Rig rig(o);
  auto e = redisEvent(9);
  e->database = " Shop1 ";
  e->user = "Bob";
  e->tags = {{"App", "Checkout"}, {"empty", "--"}, {"team", "red"}};
  auto explain = redisEvent(10);
  explain->tags = {{"bmopts", "sampleexplain"}, {"app", "x"}};
  rig.send({e, explain});
  auto s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, "host.dbs.shop?.tput"), 1);
  EXPECT_EQ(value(*s, "host.dbs.unknown_database.tput"), 1);  // the explain sample's
  EXPECT_EQ(value(*s, "host.users.bob.tput"), 1);
  EXPECT_EQ(value(*s, "host.queries.tagged.app.checkout.tput"), 1);
  EXPECT_EQ(value(*s, "host.queries.tagged.team.red.tput"), 1);
  EXPECT_EQ(value(*s, "host.queries.tagged.app.x.tput"), -1);  // the explain sample's
  EXPECT_EQ(value(*s, "host.totals.queries.tagged.tput"), 1);
  EXPECT_EQ(value(*s, "agents.bm_redis_query.tags.per_tag_totals"), 1);
  EXPECT_EQ(value(*s, "agents.bm_redis_query.tags.avg_tput"), 0);
  // The event's query tags in order, the one that did not fit dropped.
  std::vector<QueryTag> got;
  while (auto t = rig.queryTags_.tryRecv()) {
    got.push_back(*t);
  }
  EXPECT_EQ(
      got, (std::vector<QueryTag>{{9, "db", "shop1"}, {9, "user", "bob"}, {9, "app", "checkout"}}));
  SetDisableTagging(true);
  rig.send({e});
  s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, "host.queries.tagged.app.checkout.tput"), -1);
  EXPECT_EQ(value(*s, "agents.bm_redis_query.tags.per_tag_totals"), -1);
  EXPECT_FALSE(rig.queryTags_.tryRecv().has_value());
}

// 30 new values of one tag name a second: once the rate has been high for four buckets of 90 s
// and enough tag families are held, the reaction blocks the name; with the fallback it switches
// tagging off.
TEST(SampleMetrics, HighTagRateIsHandled) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback);
    SetDisableTagging(false);
    resetTagRateMisfires();
    std::vector<std::string> blocked;
    RigOptions o;
    o.minutePeriod = 3600 * kSecond;
    if (!fallback) {
      o.block = [&](const std::string& name) { blocked.push_back(name); };
    }
    auto saved = log::currentWriter();
    log::UseDestination(std::make_shared<testkit::LogLines>());
    Rig rig(o);
    uint64_t value_n = 0;
    auto reacted = [&] { return fallback ? TaggingDisabled() : !blocked.empty(); };
    int sec = 0;
    for (; sec < 600 && !reacted(); sec++) {
      std::vector<QueryEventPtr> second;
      for (int i = 0; i < 30; i++) {
        auto e = redisEvent(1);
        e->tags = {{"app", std::to_string(value_n++)}};
        second.push_back(e);
      }
      rig.send(second);  // all of this second's events before its tick
      auto s = rig.tick();
      ASSERT_TRUE(s.has_value());
      if (reacted()) {
        EXPECT_EQ(value(*s, "agents.bm_redis_query.tags.high_rate"), 1);
        EXPECT_EQ(value(*s, "agents.bm_redis_query.tags.primed"), 1);
        EXPECT_EQ(value(*s, "host.totals.queries.tagged.tput"), -1);  // not emitted
      }
    }
    ASSERT_TRUE(reacted());
    EXPECT_GE(sec, 270);
    auto e = redisEvent(1);
    e->tags = {{"app", "again"}};
    rig.send({e});
    auto s = rig.tick();
    ASSERT_TRUE(s.has_value());
    if (fallback) {
      EXPECT_EQ(value(*s, "host.totals.queries.tagged.tput"), -1);
      EXPECT_EQ(value(*s, "agents.bm_redis_query.tags.per_tag_totals"), -1);
    } else {
      EXPECT_EQ(blocked, (std::vector<std::string>{"app"}));
      EXPECT_FALSE(TaggingDisabled());
      // A new detector, neither high nor primed; one tagged event since the reset.
      EXPECT_EQ(value(*s, "agents.bm_redis_query.tags.high_rate"), -1);
      EXPECT_EQ(value(*s, "agents.bm_redis_query.tags.primed"), -1);
      EXPECT_EQ(value(*s, "agents.bm_redis_query.tags.per_tag_totals"), 1);
      EXPECT_EQ(value(*s, "host.totals.queries.tagged.tput"), 1);
    }
    log::installWriter(saved);
  }
  SetDisableTagging(true);
}

TEST(SampleMetrics, FloodDoesNotHoldTheTicks) {
  RigOptions o;
  o.minutePeriod = 10 * kSecond;
  auto saved = log::currentWriter();
  const int saved_level = log::Level();
  auto capture = std::make_shared<testkit::LogLines>();
  log::UseDestination(capture);
  log::SetLevel(log::DEBUG);
  {
    Rig rig(o);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread producer([&] {
      uint64_t id = 1;
      while (!stop) {
        (void)rig.events_.send(redisEvent(id++ % 1000 + 1));
        sent++;
      }
    });
    // The queue is full and the task busy before the first tick.
    ASSERT_TRUE(testkit::waitFor([&] { return sent > 4096; }, std::chrono::seconds(20)));
    for (int i = 0; i < 10; i++) {
      // The task takes events between two ticks: the queue holds 1024, so 2048 more sent means it
      // took some. Otherwise the minute's sweep could find every family idle and drop them all,
      // and the second would rightly have no sample.
      const uint64_t before = sent;
      ASSERT_TRUE(testkit::waitFor([&] { return sent > before + 2048; }, std::chrono::seconds(20)));
      rig.gate_.advance(kSecond);
      rig.clock_.advance(kSecond);
      rig.clock_.waitIdle(2);
      auto s = rig.stats_.recvUntil(SteadyClock::now() + 20 * kSecond);
      ASSERT_TRUE(s.has_value()) << i;
      EXPECT_EQ(s->Timestamp, 1600000001u + i);
    }
    stop = true;
    producer.join();
    rig.settle();
  }
  log::SetLevel(saved_level);
  log::installWriter(saved);
  EXPECT_NE(capture->joined().find("minute ticker 2020-09-13 "), std::string::npos);
}

TEST(SampleMetrics, RestartCountsFromZero) {
  Rig rig;
  rig.send({redisEvent(), redisEvent()});
  auto s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, "agents.bm_redis_query.queries.tput"), 2);
  rig.stop();
  rig.start();
  rig.send({redisEvent()});
  s = rig.tick();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, "agents.bm_redis_query.queries.tput"), 1);
}

// The task's surroundings for a test that runs it on a queue of its own: tickers that never
// tick, a stats queue and the settings.
struct BareTask {
  BareTask() {
    clock.waitIdle(2);
    f = ticker->Subscribe("SampleMetrics");
    m = minutes->Subscribe("minute");
    settings.clock = &gate;
    settings.status = &status;
    TimingThreshold() = -1;
  }
  ~BareTask() {
    ticker->Stop();
    minutes->Stop();
  }
  void run(Chan<QueryEventPtr>& events, Chan<QueryEventPtr>* forward = nullptr) {
    SampleMetrics(events, stats, f->C(), m->C(), {}, nullptr, nullptr, nullptr, settings, forward);
  }

  polytick::ManualTickClock clock;
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(kSecond, kSecond, clock);
  std::shared_ptr<polytick::Ticker> minutes = polytick::New(-kSecond, 60 * kSecond, clock);
  std::shared_ptr<polytick::Subscriber> f;
  std::shared_ptr<polytick::Subscriber> m;
  Chan<Sample> stats{400};
  ManualClock gate;
  dbstatus::Status status{gate};
  MetricsSettings settings;
};

TEST(SampleMetrics, EndsAfterTheFanOutClosesItsOutputs) {
  Chan<QueryEventPtr> in(1024);
  auto fan = queryagent::FanOut(in, 1024, 1, 1);
  BareTask bare;
  std::thread task([&] { bare.run(*fan.outputs[0]); });
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(in.send(redisEvent()));
  }
  in.close();
  task.join();  // returns once output 0 is closed and drained
  fan.task.join();
  EXPECT_TRUE(fan.outputs[0]->drained());
}

// Asked to, the task answers the end of its events with one more flush: the events counted since
// the last tick are sent, then the signal is closed and the task returns.
TEST(SampleMetrics, EndOfEventsIsFollowedByOneFlushWhenAsked) {
  Done flushed;
  RigOptions o;
  o.settings = [&](MetricsSettings& s) { s.flushedAfterEnd = &flushed; };
  Rig r(std::move(o));
  r.send({redisEvent(), redisEvent(), redisEvent()});
  r.events_.close();
  // A tick may come before the task has seen the end; the flush that follows the end comes at
  // the tick after it.
  std::optional<Sample> last;
  bool ended = false;
  for (int i = 0; i < 3 && !ended; ++i) {
    last = r.tick();
    ended = flushed.waitFor(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(value(*last, "agents.bm_redis_query.queries.tput"), 3);
  r.task_.join();
  EXPECT_TRUE(r.done_);
}

// Reading the decoders' queue itself, the task offers each batch to the sample selection's output
// first: what fits, in order and the same records, and the rest is dropped without waiting; the
// output is closed once the queue is closed and drained.
TEST(SampleMetrics, ForwardsToTheDroppingOutputAndClosesIt) {
  Chan<QueryEventPtr> in(1024);
  Chan<QueryEventPtr> samples(8);
  BareTask bare;
  std::vector<QueryEventPtr> sent;
  for (int i = 0; i < 20; i++) {
    sent.push_back(redisEvent());
    ASSERT_TRUE(in.send(sent.back()));
  }
  in.close();
  bare.run(in, &samples);
  EXPECT_TRUE(in.drained());
  EXPECT_TRUE(samples.isClosed());
  std::vector<QueryEventPtr> got;
  EXPECT_EQ(samples.tryRecvAll(got, 100), 8u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].get(), sent[i].get()) << i;
  }
}

}  // namespace
}  // namespace bm::dbagent
