#include "agents/queryagent/counters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/checkin/test_rig.h"
#include "testing/test_kit.h"

namespace bm::queryagent {
namespace {

using checkin::testrig::LogCapture;
using dbagent::SampleDigestState;
using proto::tcp::sniffer::ConnectionState;

constexpr auto kWait = std::chrono::seconds(30);

// A log line's start at WARN up to its text.
std::string warnLine(const std::string& text) {
  return "[WARN] pid[" + std::to_string(::getpid()) + "] " + text;
}

// A tick queue that the test feeds itself.
class FedTicks : public polytick::TickQueue {
 public:
  void tick(int64_t sec) { (void)replace(Time::fromUnix(sec, 0)); }
  void end() { close(); }
};

// One counter task on its own thread, its ticks and its `stats`. The task is ended by closing
// the ticks (or its own queue) and joined when the rig goes.
struct Rig {
  ~Rig() { finish(); }
  void start(std::function<void()> task) {
    thread = std::thread([this, task = std::move(task)] {
      task();
      ended = true;
    });
  }
  void finish() {
    ticks.end();
    if (thread.joinable()) {
      thread.join();
    }
  }
  // Ticks at `sec` and answers the sample of that tick.
  telemetry::Sample next(int64_t sec) {
    ticks.tick(sec);
    std::optional<telemetry::Sample> s = stats.recvUntil(SteadyClock::now() + kWait);
    EXPECT_TRUE(s.has_value()) << "no sample for " << sec;
    if (s) {
      EXPECT_EQ(s->Timestamp, static_cast<ts::Ts>(sec));
      EXPECT_EQ(s->Host, 77u);
    }
    return s ? std::move(*s) : telemetry::Sample();
  }

  FedTicks ticks;
  Chan<telemetry::Sample> stats{16};
  std::thread thread;
  std::atomic<bool> ended{false};
};

CounterSettings settings() {
  CounterSettings s;
  s.hostId = 77;
  return s;
}

template <class T>
void waitEmpty(const Chan<T>& q) {
  ASSERT_TRUE(testkit::waitFor([&] { return q.size() == 0; }, kWait));
}

double value(const telemetry::Sample& s, const std::string& name, char type) {
  const telemetry::Specimen* p = s.Points.find(name);
  if (p == nullptr) {
    ADD_FAILURE() << "no point " << name;
    return -1;
  }
  EXPECT_EQ(p->Type, type) << name;
  return p->Value;
}

const char* const kDigestCounters[] = {
    "samples_sent",        "samples_failedsend", "samples_audit", "samples_important",
    "samples_ratelimited", "samples_dropped",    "digests_sent",  "digests_discarded"};

// Every known code moves its own counter and no other; an unknown one only warns, with the code
// as a number.
TEST(TrackSamplesDigests, EachCodeMovesItsCounter) {
  for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 9, 200}) {
    SCOPED_TRACE(code);
    LogCapture log;
    Chan<dbagent::SampleDigestCodes> dropped(64);
    ManualClock clock;
    Rig rig;
    rig.start([&] {
      TrackSamplesDigests(nullptr, dropped, rig.ticks, rig.stats, settings(), clock, std::nullopt);
    });
    ASSERT_TRUE(dropped.send(static_cast<SampleDigestState>(code)));
    ASSERT_TRUE(dropped.send(static_cast<SampleDigestState>(code)));
    waitEmpty(dropped);
    const telemetry::Sample s = rig.next(1600000001);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(value(s, std::string("agents.bm_redis_query.") + kDigestCounters[i] + ".tput", 'd'),
                i == code ? 2 : 0)
          << kDigestCounters[i];
    }
    EXPECT_EQ(value(s, "agents.bm_redis_query.digests.avg_tput", 'g'), 0);
    EXPECT_EQ(s.Points.find("agents.bm_redis_query.digests.high_rate"), nullptr);
    EXPECT_EQ(s.Points.size(), 9u);
    const std::string warning = warnLine("Unknown Sample status sent to TrackSamplesDigests " +
                                         std::to_string(code) + "\n");
    EXPECT_EQ(log.lines->count(warning), code < 8 ? 0 : 2) << log.lines->joined();
    dropped.close();
    rig.finish();
    EXPECT_TRUE(rig.ended);
  }
}

// Codes queued without waking the counter (a writer on one CPU) count in the second whose tick
// comes next.
TEST(TrackSamplesDigests, QuietCodesCountAtTheNextTick) {
  Chan<dbagent::SampleDigestCodes> dropped(64);
  ManualClock clock;
  Rig rig;
  rig.start([&] {
    TrackSamplesDigests(nullptr, dropped, rig.ticks, rig.stats, settings(), clock, std::nullopt);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the counter parks
  const std::vector<dbagent::SampleDigestCodes> codes = {{SampleDigestState::samples_dropped, 3},
                                                         {SampleDigestState::digests_sent, 2}};
  ASSERT_EQ(dropped.sendAllQuiet(codes.begin(), codes.end()), 2u);
  const telemetry::Sample s = rig.next(1600000001);
  EXPECT_EQ(value(s, "agents.bm_redis_query.samples_dropped.tput", 'd'), 3);
  EXPECT_EQ(value(s, "agents.bm_redis_query.digests_sent.tput", 'd'), 2);
  dropped.close();
  rig.finish();
  EXPECT_TRUE(rig.ended);
}

// Every code counts a second for the rate, unknown ones too: ten new digests in one second and
// another code in a second of its own average 5 a second, not 10.
TEST(TrackSamplesDigests, EveryCodeCountsASecondForTheRate) {
  for (int other : {0, 5, 9}) {
    SCOPED_TRACE(other);
    LogCapture log;
    Chan<dbagent::SampleDigestCodes> dropped(64);
    ManualClock clock(Time::fromUnix(int64_t{1600000020} / 90 * 90, 0));
    CounterSettings s = settings();
    Rig rig;
    s.maxAvgDigestRate = 100;
    rig.start([&] { TrackSamplesDigests(nullptr, dropped, rig.ticks, rig.stats, s, clock, {}); });
    auto feed = [&](SampleDigestState code, int n) {
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(dropped.send(code));
      }
      waitEmpty(dropped);
    };
    feed(SampleDigestState::digests_sent, 10);
    clock.advance(kSecond);
    feed(static_cast<SampleDigestState>(other), 1);
    clock.advance(90 * kSecond);
    feed(SampleDigestState::samples_sent, 1);  // the next bucket ends the first one
    const telemetry::Sample sample = rig.next(1600000100);
    EXPECT_EQ(value(sample, "agents.bm_redis_query.digests.avg_tput", 'g'), 5);
    dropped.close();
  }
}

// Writers that keep the queue full never hold the ticks back.
TEST(TrackSamplesDigests, TicksPassAFullQueue) {
  Chan<dbagent::SampleDigestCodes> dropped(4096);
  Rig rig;
  rig.start([&] {
    TrackSamplesDigests(nullptr, dropped, rig.ticks, rig.stats, settings(), systemClock(), {});
  });
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      const std::vector<dbagent::SampleDigestCodes> run(64, SampleDigestState::samples_dropped);
      while (!stop) {
        (void)dropped.sendAll(run.begin(), run.end());
        sent += run.size();
      }
    });
  }
  // The flood is on once the writers have filled the queue several times over (whether the
  // counter keeps it full depends on how the threads are scheduled).
  ASSERT_TRUE(testkit::waitFor([&] { return sent.load() >= 4 * dropped.capacity(); }, kWait));
  double last = 0;
  for (int i = 1; i <= 10; ++i) {
    const telemetry::Sample s = rig.next(1600000000 + i);
    const double total = value(s, "agents.bm_redis_query.samples_dropped.tput", 'd');
    EXPECT_GE(total, last);
    last = total;
  }
  EXPECT_GT(last, 0);
  stop = true;
  dropped.close();
  for (auto& p : producers) {
    p.join();
  }
  rig.finish();
  EXPECT_TRUE(rig.ended);
}

// The ticks ending or the code queue ending (once drained) ends the task.
TEST(TrackSamplesDigests, EndsWithEitherQueue) {
  for (bool close_codes : {false, true}) {
    SCOPED_TRACE(close_codes);
    Chan<dbagent::SampleDigestCodes> dropped(8);
    Rig rig;
    rig.start([&] {
      TrackSamplesDigests(nullptr, dropped, rig.ticks, rig.stats, settings(), systemClock(), {});
    });
    if (close_codes) {
      ASSERT_TRUE(dropped.send(SampleDigestState::samples_sent));
      dropped.close();
    } else {
      rig.ticks.end();
    }
    ASSERT_TRUE(testkit::waitFor([&] { return rig.ended.load(); }, kWait));
    EXPECT_EQ(dropped.size(), 0u);
  }
}

struct ConnCase {
  const char* name;
  std::vector<uint8_t> codes;
  std::vector<std::pair<const char*, double>> want;  // counters that are not 0
  double tracked;
};

// Running totals of the nine codes and the tracked count, in unsigned arithmetic.
TEST(SampleSnifferEvents, CountsAndTracked) {
  const ConnCase cases[] = {
      {"syn then rst", {1, 5}, {{"open.syn", 1}, {"close.rst", 1}}, 0},
      {"every code",
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {{"open.syn", 1},
        {"open.nosyn", 1},
        {"open.hint", 1},
        {"close.fin", 1},
        {"close.rst", 1},
        {"close.lru", 1},
        {"close.hint", 1},
        {"close.decoder", 1},
        {"encrypted", 1}},
       18446744073709551614.0},
      {"unknown codes ignored", {0, 10, 255, 2, 2}, {{"open.nosyn", 2}}, 2},
      {"more closes than opens wraps", {4}, {{"close.fin", 1}}, 18446744073709551615.0},
  };
  const char* const all[] = {"open.syn",  "open.nosyn", "open.hint",     "close.fin", "close.rst",
                             "close.lru", "close.hint", "close.decoder", "encrypted"};
  for (const ConnCase& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<ConnectionState> events(64);
    Rig rig;
    rig.start([&] { SampleSnifferEvents(events, rig.ticks, rig.stats, settings()); });
    for (uint8_t code : c.codes) {
      ASSERT_TRUE(events.send(static_cast<ConnectionState>(code)));
    }
    waitEmpty(events);
    // Twice: the totals stay.
    for (int64_t sec : {1600000001, 1600000002}) {
      const telemetry::Sample s = rig.next(sec);
      EXPECT_EQ(s.Points.size(), 10u);
      for (const char* name : all) {
        double want = 0;
        for (const auto& [n, v] : c.want) {
          if (std::string(n) == name) {
            want = v;
          }
        }
        EXPECT_EQ(value(s, std::string("agents.bm_redis_query.connections.") + name + ".tput", 'd'),
                  want)
            << name;
      }
      EXPECT_EQ(value(s, "agents.bm_redis_query.connections.tracked.count", 'g'), c.tracked);
    }
    events.close();
    ASSERT_TRUE(testkit::waitFor([&] { return rig.ended.load(); }, kWait));
  }
}

// A fake sniffer whose answers the test sets.
class FakeSource : public PacketStatsSource {
 public:
  PacketStatsAnswer GetPacketStats() override {
    std::lock_guard<std::mutex> lock(mu);
    return answer;
  }
  ByteTotals GetGlobalStats() override {
    std::lock_guard<std::mutex> lock(mu);
    return totals;
  }
  void set(PacketStatsAnswer a) {
    std::lock_guard<std::mutex> lock(mu);
    answer = std::move(a);
  }

  std::mutex mu;
  PacketStatsAnswer answer;
  ByteTotals totals{100, 250};
};

proto::pcap::stat::Stat someStat() {
  proto::pcap::stat::Stat st;
  st.Received = 10;
  st.Captured = 9;
  st.Dropped = 1;
  st.IfDropped = 2;
  st.ConnTracked = 3;
  st.DecodeErr = {{"ErrShortIP", 4}, {"ErrNotTCP", 5}};
  return st;
}

TEST(SamplePacketStats, StatisticsErrorsAndTheEnd) {
  LogCapture log;
  FakeSource source;
  source.set({someStat(), false, std::nullopt});
  ManualClock clock;
  dbstatus::Status status(clock);
  Rig rig;
  rig.start([&] {
    SamplePacketStats("eth0:1", source, rig.ticks, rig.stats, false, settings(), status);
  });
  const std::string p = "agents.all.libpcap.eth0_1.";
  telemetry::Sample s = rig.next(1600000001);
  EXPECT_EQ(value(s, p + "packets_received.tput", 'd'), 10);
  EXPECT_EQ(value(s, p + "packets_captured.tput", 'd'), 9);
  EXPECT_EQ(value(s, p + "packets_dropped.tput", 'd'), 1);
  EXPECT_EQ(value(s, p + "packets_ifdropped.tput", 'd'), 2);
  EXPECT_EQ(value(s, p + "packets_decerr_ErrShortIP.tput", 'd'), 4);
  EXPECT_EQ(value(s, p + "packets_decerr_ErrNotTCP.tput", 'd'), 5);
  EXPECT_EQ(value(s, p + "connections_tracked.count", 'g'), 3);
  EXPECT_EQ(s.Points.size(), 7u);

  // An error: a warning and no sample for that tick; the next tick asks again.
  source.set({std::nullopt, false, Error("pcap went away")});
  rig.ticks.tick(1600000002);
  ASSERT_TRUE(testkit::waitFor(
      [&] { return log.lines->count(warnLine("PacketStats:  pcap went away\n")) == 1; }, kWait))
      << log.lines->joined();
  source.set({someStat(), false, std::nullopt});
  s = rig.next(1600000003);
  EXPECT_EQ(s.Points.size(), 7u);

  source.set({std::nullopt, true, std::nullopt});
  rig.ticks.tick(1600000004);
  ASSERT_TRUE(testkit::waitFor([&] { return rig.ended.load(); }, kWait));
  EXPECT_EQ(rig.stats.size(), 0u);
}

// The host byte totals, times the scale, while the metrics flow: from a checkpoint until 15 s
// after it, and only with the switch on.
TEST(SamplePacketStats, HostTotalsWhileAlive) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    FakeSource source;
    source.set({someStat(), false, std::nullopt});
    ManualClock clock;
    dbstatus::Status status(clock);
    CounterSettings cs = settings();
    cs.subsamplingScale = 4;
    Rig rig;
    rig.start([&] { SamplePacketStats("lo", source, rig.ticks, rig.stats, on, cs, status); });
    EXPECT_EQ(rig.next(1600000001).Points.find("host.status.bytes_received"), nullptr)
        << "no checkpoint yet";
    status.SetCheckPoint();
    telemetry::Sample s = rig.next(1600000002);
    if (on) {
      EXPECT_EQ(value(s, "host.status.bytes_received", 'd'), 400);
      EXPECT_EQ(value(s, "host.status.bytes_sent", 'd'), 1000);
    } else {
      EXPECT_EQ(s.Points.find("host.status.bytes_received"), nullptr);
    }
    clock.advance(15 * kSecond);
    s = rig.next(1600000017);
    EXPECT_EQ(s.Points.find("host.status.bytes_received"), nullptr);
    EXPECT_EQ(s.Points.find("host.status.bytes_sent"), nullptr);
  }
}

TEST(SampleLoginFailureEvents, CountsEachSecondAndEndsWithItsQueue) {
  auto events = std::make_shared<LoginEvents>(16);
  SetLoginEvents(events);
  Done done;
  Rig rig;
  rig.start([&] { SampleLoginFailureEvents(rig.ticks, rig.stats, settings(), &done); });
  for (uint8_t e : {0, 1, 1, 2, 200}) {
    ASSERT_TRUE(events->send(static_cast<LoginEvent>(e)));
  }
  waitEmpty(*events);
  telemetry::Sample s = rig.next(1600000001);
  EXPECT_EQ(value(s, "host.auth.blocked.tput", 'g'), 1);
  EXPECT_EQ(value(s, "host.auth.failure.tput", 'g'), 2);
  EXPECT_EQ(value(s, "host.auth.other.tput", 'g'), 2);
  s = rig.next(1600000002);
  EXPECT_EQ(value(s, "host.auth.blocked.tput", 'g'), 0) << "cleared after each tick";
  EXPECT_EQ(value(s, "host.auth.failure.tput", 'g'), 0);
  EXPECT_EQ(value(s, "host.auth.other.tput", 'g'), 0);

  events->close();
  ASSERT_TRUE(done.waitFor(kWait));
  ASSERT_TRUE(testkit::waitFor([&] { return rig.ended.load(); }, kWait));
  EXPECT_EQ(GetLoginEvents(), nullptr);
}

TEST(SampleLoginFailureEvents, WithoutAQueueOnlyTheTicks) {
  SetLoginEvents(nullptr);
  Rig rig;
  rig.start([&] { SampleLoginFailureEvents(rig.ticks, rig.stats, settings(), nullptr); });
  const telemetry::Sample s = rig.next(1600000001);
  EXPECT_EQ(value(s, "host.auth.other.tput", 'g'), 0);
  EXPECT_EQ(s.Points.size(), 3u);
  rig.finish();
  EXPECT_TRUE(rig.ended);
}

TEST(SampleSynResponseEvents, CountAndMicrosecondsEachSecond) {
  Chan<Duration> times(16);
  Rig rig;
  rig.start([&] { SampleSynResponseEvents(times, rig.ticks, rig.stats, settings()); });
  for (Duration d : {Duration(2500), Duration(0), Duration(-5), 3 * kMillisecond}) {
    ASSERT_TRUE(times.send(d));
  }
  waitEmpty(times);
  telemetry::Sample s = rig.next(1600000001);
  EXPECT_EQ(value(s, "host.connections.tput", 'g'), 4);
  EXPECT_DOUBLE_EQ(value(s, "host.connections.time_us", 'g'), 2.5 + 1 + 1 + 3000);
  s = rig.next(1600000002);
  EXPECT_EQ(value(s, "host.connections.tput", 'g'), 0);
  EXPECT_EQ(value(s, "host.connections.time_us", 'g'), 0);
  times.close();
  ASSERT_TRUE(testkit::waitFor([&] { return rig.ended.load(); }, kWait));
}

// Under dry-run every counter counts but sends nothing.
TEST(Counters, DryRunSendsNothing) {
  CounterSettings cs = settings();
  cs.dryRun = true;
  Chan<ConnectionState> conns(4);
  Chan<Duration> times(4);
  FakeSource source;
  source.set({someStat(), false, std::nullopt});
  SetLoginEvents(nullptr);
  const std::function<void(Rig&)> tasks[] = {
      [&](Rig& r) { SampleSnifferEvents(conns, r.ticks, r.stats, cs); },
      [&](Rig& r) { SampleSynResponseEvents(times, r.ticks, r.stats, cs); },
      [&](Rig& r) { SamplePacketStats("lo", source, r.ticks, r.stats, true, cs); },
      [&](Rig& r) { SampleLoginFailureEvents(r.ticks, r.stats, cs, nullptr); },
  };
  for (const auto& task : tasks) {
    Rig rig;
    rig.start([&] { task(rig); });
    for (int64_t sec = 1; sec <= 3; ++sec) {
      rig.ticks.tick(sec);
      ASSERT_TRUE(testkit::waitFor([&] { return !rig.ticks.ready(); }, kWait));
    }
    rig.finish();
    EXPECT_EQ(rig.stats.size(), 0u);
  }
}

TEST(DigestLevel, ChosenByTheAgentName) {
  EXPECT_TRUE(digestLevelFor("bm_redis_query").has_value());
  EXPECT_FALSE(digestLevelFor("bm_mysql_query").has_value());
  EXPECT_FALSE(digestLevelFor("").has_value());

  std::atomic<uint32_t> flags{1};
  proto::redis::digestlevel::Level level(flags);
  DigestLevel slots = redisDigestLevel(level);
  EXPECT_TRUE(slots.Increase());
  EXPECT_EQ(flags.load(), 4u);
  EXPECT_FALSE(slots.Increase());
  slots.Reset();
  EXPECT_EQ(flags.load(), 1u);
}

}  // namespace
}  // namespace bm::queryagent
