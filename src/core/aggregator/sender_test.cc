#include "core/aggregator/sender.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/panic.h"
#include "core/polytick/tick_clock.h"
#include "core/text/float.h"
#include "testing/log_capture.h"
#include "testing/test_kit.h"
#include "tests/aggregator/test_aggregator.h"

namespace bm::aggregator {
namespace {

using telemetry::Observation;
using telemetry::PointMap;
using telemetry::Sample;
using testagg::TestAggregator;

constexpr std::string_view kSelf = "agents.bm_redis_query.metrics_sent.count";

// The lines a sender writes through its logger.
struct Capture {
  std::shared_ptr<testkit::LogLines> lines = std::make_shared<testkit::LogLines>();
  log::Logger logger{std::make_shared<log::LineWriter>(lines, 0)};
};

std::unique_ptr<TestAggregator> startAgg(std::string unix_path, std::string udp_addr,
                                         bool text = false) {
  testagg::Options opts;
  opts.unix_path = std::move(unix_path);
  opts.udp_addr = std::move(udp_addr);
  opts.text = text;
  auto a = TestAggregator::start(std::move(opts));
  if (!a) {
    ADD_FAILURE() << a.error().text();
    return nullptr;
  }
  return std::move(*a);
}

Sample makeSample(uint64_t host, ts::Ts t, size_t n, size_t name_len = 0) {
  Sample s(host, t);
  s.Points.reserve(n);
  const char types[] = {'c', 'd', 'g', 't'};
  for (size_t i = 0; i < n; ++i) {
    std::string name = fmt::format("host.queries.q.{:016x}.time_us", i);
    if (name_len > name.size()) {
      name.append(name_len - name.size(), 'z');
    }
    s.Points.set(std::move(name), static_cast<double>(i) + 0.5, types[i % 4]);
  }
  return s;
}

// Runs a sender on its own thread until `stats` is closed.
struct Running {
  Chan<Sample> stats{400};
  Done done;
  Capture cap;
  std::thread thread;

  template <class Fn>
  void start(Fn sender, std::string address, std::string name, SenderOptions opts = {}) {
    thread = std::thread([this, sender, address, name, opts] {
      sender(stats, &done, address, name, &cap.logger, opts);
    });
  }
  void stop() {
    stats.close();
    EXPECT_TRUE(done.waitFor(std::chrono::seconds(60)));
    thread.join();
  }
};

TEST(Encoding, TheFrameOfOneRecord) {
  const Observation o{1, "x", 1.0, 'c', 2, 0};
  std::vector<uint8_t> buf(kPacketFrameLimit);
  size_t len = 0;
  ASSERT_EQ(encodeObservationsBinbuf(std::span(&o, 1), std::span(buf), len), 1u);
  const uint8_t want[] = {0x00, 0x1b, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0,    1,    0,   0,
                          0,    2,    0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0x63, 0x01, 0x78};
  ASSERT_EQ(len, sizeof(want));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(len)),
            std::vector<uint8_t>(std::begin(want), std::end(want)));

  // A frame takes observations while it fits; a name too long for a record never fits.
  std::vector<Observation> obs(100, Observation{1, "abcdefghij", 0, 'g', 2, 0});  // 20 bytes each
  ASSERT_EQ(encodeObservationsBinbuf(obs, std::span(buf), len), 24u);  // 16 + 24 * 20 = 496
  EXPECT_EQ(len, 496u);
  const std::string long_name(256, 'n');
  obs[0].Name = long_name;
  EXPECT_EQ(encodeObservationsBinbuf(obs, std::span(buf), len), 0u);
  EXPECT_EQ(len, 0u);
}

TEST(Encoding, TextLinesAndValues) {
  struct Case {
    Observation o;
    std::string_view line;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {{0, "x", 1500, 't', 0, 0}, "x 1.5us t"},
      {{7, "x", 3, 'c', 0, 0}, "7 x 3 c"},
      {{0, "x", 1e21, 'g', 0, 0}, "x 1000000000000000000000 g"},
      {{0, "x", 0.5, 'd', 0, 0}, "x 0.5 d"},
      {{0, "x", 0, 'd', 0, 0}, "x 0 d"},
      {{0, "x", -0.0, 'd', 0, 0}, "x -0 d"},
      {{0, "x", std::nan(""), 'g', 0, 0}, "x NaN g"},
      {{0, "x", inf, 'g', 0, 0}, "x +Inf g"},
      {{0, "x", -inf, 'c', 0, 0}, "x -Inf c"},
      {{0, "x", 1e23, 'c', 0, 0}, "x 100000000000000000000000 c"},
      {{18446744073709551615u, "a.b", 1e-7, 'c', 0, 0}, "18446744073709551615 a.b 0.0000001 c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    std::string out;
    appendObservationLine(out, c.o);
    EXPECT_EQ(out, c.line);
  }
  // Every magnitude agrees with the text kit's Go-exact form, the fast path included.
  std::mt19937_64 rng(1);
  for (int e = -20; e <= 300; ++e) {
    for (int i = 0; i < 200; ++i) {
      const double x = std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(rng),
                                  static_cast<int>(std::lround(e * 3.3219)));
      std::string got;
      appendPlainFloat(got, i % 2 == 0 ? x : -x);
      ASSERT_EQ(got, text::FormatFloat(i % 2 == 0 ? x : -x, 'f', -1));
    }
  }
  try {
    std::string out;
    appendObservationLine(out, Observation{0, "x", 1, 'q', 0, 0});
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "unimplemented typeq");
  }
}

TEST(FrameSender, AThousandPointSampleOverUnixAndUdp) {
  testkit::TempDir dir;
  auto agg = startAgg(dir.file("s"), "127.0.0.1:0");
  ASSERT_TRUE(agg);
  for (const std::string& addr : {dir.file("s"), agg->udpAddr()}) {
    SCOPED_TRACE(addr);
    agg->clear();
    Running r;
    r.start(SendFramesToAggregator, addr, std::string(telemetry::kAgentMetricsName));
    // Earlier than the current second, so the datagram form sends it at once.
    ASSERT_TRUE(r.stats.send(makeSample(42, ts::Now() - 1, 1000)));
    ASSERT_TRUE(r.stats.send(Sample(42, ts::Now() - 1)));  // empty: nothing, no self metric
    ASSERT_TRUE(agg->waitPoints(1001));
    r.stop();
    const auto pts = agg->points();
    ASSERT_EQ(pts.size(), 1001u);
    std::map<std::string, const testagg::Point*> by_name;
    for (const auto& p : pts) {
      by_name[p.name] = &p;
      EXPECT_EQ(p.host, 42u);
    }
    ASSERT_EQ(by_name.size(), 1001u);
    ASSERT_TRUE(by_name.count(std::string(kSelf)));
    EXPECT_EQ(by_name[std::string(kSelf)]->value(), 1000);
    EXPECT_EQ(by_name[std::string(kSelf)]->type, 'c');
    EXPECT_EQ(by_name["host.queries.q.0000000000000005.time_us"]->value(), 5.5);
    EXPECT_EQ(by_name["host.queries.q.0000000000000005.time_us"]->type, 'd');
    const auto c = agg->counts();
    EXPECT_EQ(c.malformed, 0u);
    EXPECT_EQ(c.truncated, 0u);
    for (const auto& d : agg->datagrams()) {
      EXPECT_LE(d.bytes.size(), kPacketFrameLimit);
    }
    const auto lines = r.cap.lines->bareLines();
    ASSERT_EQ(lines.size(), 1u);
    const bool stream = addr[0] == '/';
    const uint64_t bytes = stream ? c.stream_bytes : [&] {
      uint64_t n = 0;
      for (const auto& d : agg->datagrams()) {
        n += d.bytes.size();
      }
      return n;
    }();
    EXPECT_EQ(lines[0],
              fmt::format("{}({}) (exiting): cntMetrics=1001  cntBytes={}  cntWrites={}  "
                          "cntWriteErrors=0 (last error: <nil>)",
                          stream ? "sendFramesToAggregatorStream" : "sendFramesToAggregatorPacket",
                          addr, bytes, c.frames));
  }
}

TEST(TextSender, LinesInDatagramsOfAboutFiveHundredBytes) {
  auto agg = startAgg("", "127.0.0.1:0", true);
  ASSERT_TRUE(agg);
  Running r;
  r.start(SendToAggregator, agg->udpAddr(), "");  // no name: no self metric
  ASSERT_TRUE(r.stats.send(makeSample(0, 5, 40)));
  ASSERT_TRUE(r.stats.send(Sample(0, 5)));
  ASSERT_TRUE(agg->waitPoints(40));
  r.stop();
  const auto dgrams = agg->datagrams();
  ASSERT_GE(dgrams.size(), 3u);
  for (size_t i = 0; i < dgrams.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& d = dgrams[i].bytes;
    EXPECT_LT(d.size(), kTextBufferSize);
    EXPECT_EQ(d.back() == '\n', i + 1 == dgrams.size());
    if (i + 1 < dgrams.size()) {
      EXPECT_GT(d.size(), kTextDatagramFill);
    }
  }
  const auto pts = agg->points();
  ASSERT_EQ(pts.size(), 40u);
  for (const auto& p : pts) {
    EXPECT_EQ(p.name.find("agents."), std::string::npos);
    EXPECT_EQ(p.host, 0u);
  }
  EXPECT_EQ(agg->counts().malformed, 0u);
  const auto lines = r.cap.lines->bareLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(
                "SendToAggregator(" + agg->udpAddr() + ") (exiting): cntMetrics=40  cntBytes=", 0),
            0u)
      << lines[0];

  // A stream client is refused.
  Chan<Sample> stats(1);
  try {
    SendToAggregator(stats, nullptr, "/nonexistent/s", "x", nullptr);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "plain over unix socket not yet supported");
  }
}

TEST(FrameSender, ANameTooLongIsDroppedAndCounted) {
  testkit::TempDir dir;
  auto agg = startAgg(dir.file("s"), "");
  ASSERT_TRUE(agg);
  Running r;
  r.start(SendFramesToAggregator, dir.file("s"), std::string(telemetry::kAgentMetricsName));
  Sample s = makeSample(1, 2, 20);
  s.Points.set(std::string(300, 'n'), 1, 'g');
  ASSERT_TRUE(r.stats.send(std::move(s)));
  ASSERT_TRUE(agg->waitPoints(21));  // 20 and the self metric, which counts all 21 points
  r.stop();
  EXPECT_EQ(agg->points().size(), 21u);
  EXPECT_EQ(agg->counts().malformed, 0u);
  const auto lines = r.cap.lines->bareLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("(exiting): cntMetrics=21  "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(last error: metric name too long (300 bytes))"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "sendFramesToAggregatorStream(" + dir.file("s") + "): dropped 1 metrics");
}

TEST(FrameSender, TheListenerGoesAwayAndComesBack) {
  testkit::TempDir dir;
  auto agg = startAgg(dir.file("s"), "");
  ASSERT_TRUE(agg);
  Running r;
  r.start(SendFramesToAggregator, dir.file("s"), "");
  ASSERT_TRUE(r.stats.send(makeSample(1, 2, 10)));
  ASSERT_TRUE(agg->waitPoints(10));
  agg->stopUnix();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.stats.send(makeSample(1, 2, 10)));
  }
  // The sender takes samples one at a time, in order: once it has taken this fence, the three
  // above met no listener.
  ASSERT_TRUE(r.stats.send(Sample(1, 2)));
  ASSERT_TRUE(testkit::waitFor([&] { return r.stats.size() == 0; }, std::chrono::seconds(60),
                               std::chrono::milliseconds(1)));
  ASSERT_TRUE(agg->restartUnix());
  Sample marker(1, 3);
  marker.Points.set("marker", 1, 'g');
  // Samples sent before the restart may be lost or delivered; keep sending until one arrives.
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; ++i) {
    Sample m(1, 3);
    m.Points.set("marker", 1, 'g');
    ASSERT_TRUE(r.stats.send(std::move(m)));
    arrived = agg->waitFor(
        [](const testagg::View& v) {
          for (const auto& p : v.points) {
            if (p.name == "marker") {
              return true;
            }
          }
          return false;
        },
        std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(arrived);
  r.stop();
  const auto lines = r.cap.lines->bareLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("cntWriteErrors=0 "), std::string::npos) << lines[0];
  EXPECT_EQ(agg->counts().malformed, 0u);
  EXPECT_GE(agg->counts().connections, 2u);
}

TEST(FrameSender, AStuckListenerNeverHoldsTheProducer) {
  testkit::TempDir dir;
  auto agg = startAgg(dir.file("s"), "");
  ASSERT_TRUE(agg);
  ASSERT_TRUE(agg->setStuck(testagg::Stuck::kNeverRead));
  Running r;
  SenderOptions opts;
  opts.timeout = 50 * kMillisecond;
  r.start(SendFramesToAggregator, dir.file("s"), "x", opts);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(r.stats.send(makeSample(1, 2, 200)));
  }
  r.stop();  // fails only on a hang: the generous deadline is in stop()
  const auto lines = r.cap.lines->bareLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("i/o timeout"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("sendFramesToAggregatorStream(" + dir.file("s") + "): dropped ", 0), 0u);
}

// ---- pacing ----

struct PaceRig {
  std::vector<std::pair<ts::Ts, size_t>> sent;  // timestamp and points of each sample sent
  Pacer pacer{[this](Sample& s, size_t points) { sent.emplace_back(s.Timestamp, points); }};

  void receive(ts::Ts t, size_t points, Time now) { pacer.onReceipt(Sample(0, t), points, now); }
};

Time at(int64_t sec, int64_t ms) { return Time::fromUnix(sec, ms * 1000000); }

TEST(Pacer, SpreadsTheSecondsSamples) {
  constexpr int64_t kSec = 1000;
  {
    SCOPED_TRACE("a sample of an earlier second goes out at once");
    PaceRig r;
    r.receive(kSec - 1, 5, at(kSec, 100));
    EXPECT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.pacer.queued(), 0u);
    EXPECT_EQ(r.pacer.count(), 0);
  }
  {
    SCOPED_TRACE("800 ms in: flush, then the average, then the send");
    PaceRig r;
    r.receive(kSec, 10, at(kSec, 100));
    r.receive(kSec, 20, at(kSec, 200));
    EXPECT_EQ(r.pacer.queued(), 2u);
    EXPECT_EQ(r.pacer.count(), 30);
    r.receive(kSec + 7, 4, at(kSec, 800));  // marked by its timestamp
    ASSERT_EQ(r.sent.size(), 3u);
    EXPECT_EQ(r.sent[0].second, 10u);
    EXPECT_EQ(r.sent[1].second, 20u);
    EXPECT_EQ(r.sent[2].first, kSec + 7);
    EXPECT_DOUBLE_EQ(r.pacer.average(), (30 + 14 * 100.0) / 15);
    EXPECT_EQ(r.pacer.count(), 0);
    EXPECT_EQ(r.pacer.sent(), 0);
  }
  struct Case {
    double average;
    size_t want_sent;
  };
  for (const Case& c : {Case{100, 1}, Case{1000, 6}}) {
    SCOPED_TRACE(fmt::format("8 samples of 10 points at 319 ms, average {}", c.average));
    PaceRig r;
    r.pacer.setAverage(c.average);
    for (int i = 0; i < 8; ++i) {
      r.receive(kSec, 10, at(kSec, 10));
    }
    r.pacer.onTick(at(kSec, 319));
    EXPECT_EQ(r.sent.size(), c.want_sent);
    EXPECT_EQ(r.pacer.sent(), static_cast<int64_t>(10 * c.want_sent));
  }
  {
    SCOPED_TRACE("every pace sends one at least; past 725 ms everything goes");
    PaceRig r;
    for (int i = 0; i < 30; ++i) {
      r.receive(kSec, 50, at(kSec, 1));
    }
    r.pacer.onTick(at(kSec, 20));  // within the first tick: nothing
    EXPECT_EQ(r.sent.size(), 0u);
    size_t before = 0;
    for (int ms = 58; ms <= 725; ms += 29) {
      r.pacer.onTick(at(kSec, ms));
      EXPECT_GT(r.sent.size(), before) << ms;
      before = r.sent.size();
    }
    r.pacer.onTick(at(kSec, 754));
    EXPECT_EQ(r.sent.size(), 30u);
    EXPECT_EQ(r.pacer.queued(), 0u);
    EXPECT_EQ(r.pacer.sent(), 0);
    r.pacer.onTick(at(kSec, 783));  // an empty queue: nothing happens
    EXPECT_EQ(r.sent.size(), 30u);
  }
}

// The sender with the stepped clock: the report every 600 s, the counters reset after it, the
// forced flush before the closing line, and `done` after it.
TEST(FrameSender, StatisticsWithTheSteppedClock) {
  auto agg = startAgg("", "127.0.0.1:0");
  ASSERT_TRUE(agg);
  polytick::ManualTickClock clock(Time::fromUnix(1600000000, 100 * 1000000));
  Running r;
  SenderOptions opts;
  opts.clock = &clock;
  r.start(SendFramesToAggregator, agg->udpAddr(), "", opts);
  const std::string addr = agg->udpAddr();
  const std::string zeros = "sendFramesToAggregatorPacket(" + addr +
                            "): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 "
                            "(last error: <nil>)";
  clock.waitIdle(1);
  clock.advance(600 * kSecond);
  clock.waitIdle(1);
  EXPECT_EQ(r.cap.lines->bareLines(), std::vector<std::string>{zeros});

  ASSERT_TRUE(r.stats.send(makeSample(1, 1, 10)));  // an earlier second: sent at once
  ASSERT_TRUE(agg->waitPoints(10));
  clock.advance(600 * kSecond);
  clock.waitIdle(1);
  clock.advance(600 * kSecond);
  clock.waitIdle(1);
  const uint64_t bytes = agg->datagrams().at(0).bytes.size();
  auto lines = r.cap.lines->bareLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], fmt::format("sendFramesToAggregatorPacket({}): cntMetrics=10  cntBytes={}  "
                                  "cntWrites=1  cntWriteErrors=0 (last error: <nil>)",
                                  addr, bytes));
  EXPECT_EQ(lines[2], zeros);  // reset after each report

  // A sample of the current second, 100 ms into it, waits in the queue; the close flushes it
  // before the closing line, and `done` follows the line.
  ASSERT_TRUE(r.stats.send(makeSample(1, static_cast<ts::Ts>(clock.now().unixSeconds()), 5)));
  r.stats.close();
  ASSERT_TRUE(r.done.waitFor(std::chrono::seconds(60)));
  lines = r.cap.lines->bareLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].rfind(
                fmt::format("sendFramesToAggregatorPacket({}) (exiting): cntMetrics=5  ", addr), 0),
            0u)
      << lines[3];
  r.thread.join();
  EXPECT_TRUE(agg->waitPoints(15));
}

}  // namespace
}  // namespace bm::aggregator
