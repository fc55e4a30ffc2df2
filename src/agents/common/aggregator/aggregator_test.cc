#include "agents/common/aggregator/aggregator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/test_kit.h"
#include "tests/aggregator/test_aggregator.h"

namespace bm::common::aggregator {
namespace {

// The chooser on its own thread with a stepped clock; probes counted per entry.
struct Rig {
  polytick::ManualTickClock clock;
  Chan<telemetry::Sample> stats{400};
  Done done;
  testkit::LogCapture capture{log::INFO};
  std::shared_ptr<testkit::LogLines> lines = capture.lines;
  std::mutex mu;
  std::map<std::string, int> probes;
  std::vector<double> probe_times;  // seconds since the start, of the first entry's probes
  SteadyTime start = clock.steadyNow();
  std::thread thread;

  explicit Rig(std::vector<std::string> uris) {
    ChooserOptions opts;
    opts.clock = &clock;
    opts.on_probe = [this, first = uris[0]](const std::string& uri) {
      std::lock_guard<std::mutex> lock(mu);
      ++probes[uri];
      if (uri == first) {
        probe_times.push_back(std::chrono::duration<double>(clock.steadyNow() - start).count());
      }
    };
    thread = std::thread(
        [this, uris, opts] { SendToAggregator(uris, true, "bm_redis_query", stats, &done, opts); });
  }
  // Steps the clock by the retry period until `until` holds (at most 40 steps).
  template <class Pred>
  bool stepUntil(Pred until) {
    for (int i = 0; i < 40; ++i) {
      clock.waitIdle(1);
      if (until()) {
        return true;
      }
      clock.advance(kProbeRetry);
    }
    return false;
  }
  bool chose() const { return lines->joined().find("Using aggregator URI ") != std::string::npos; }
  ~Rig() {
    if (thread.joinable()) {  // a failed assertion left it running
      stop();
    }
  }
  int probesOf(const std::string& uri) {
    std::lock_guard<std::mutex> lock(mu);
    return probes[uri];
  }
  void stop() {
    stats.close();
    EXPECT_TRUE(done.waitFor(std::chrono::seconds(60)));
    thread.join();
  }
};

TEST(CheckAggregatorUris, TextNeedsDatagrams) {
  EXPECT_TRUE(CheckAggregatorUris({"/run/x/ipc.frame", "127.0.0.1:8034"}, true));
  EXPECT_TRUE(CheckAggregatorUris({"127.0.0.1:8034"}, false));
  const Status st = CheckAggregatorUris({"127.0.0.1:8034", "/run/x/ipc.frame"}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "plain over unix socket not yet supported");
}

TEST(Chooser, AMissingUnixEntryIsGivenUpAfterFourSeconds) {
  testkit::TempDir dir;
  testagg::Options o;
  o.udp_addr = "127.0.0.1:0";
  auto agg = testagg::TestAggregator::start(o);
  ASSERT_TRUE(agg);
  const std::string path = dir.file("missing");
  const std::string udp = (*agg)->udpAddr();
  Rig rig({path, udp});
  ASSERT_TRUE(rig.stepUntil([&] { return rig.chose(); }));
  ASSERT_TRUE((*agg)->waitFor([](const testagg::View& v) { return v.counts.datagrams == 1; }));
  EXPECT_EQ(rig.probesOf(path), 15);
  EXPECT_EQ(rig.probesOf(udp), 1);
  {
    std::lock_guard<std::mutex> lock(rig.mu);
    ASSERT_EQ(rig.probe_times.size(), 15u);
    for (size_t i = 0; i < 15; ++i) {
      EXPECT_NEAR(rig.probe_times[i], 0.3 * static_cast<double>(i), 1e-9);
    }
  }
  EXPECT_EQ((*agg)->datagrams()[0].bytes, "");
  rig.stop();
  const std::string out = rig.lines->joined();
  const size_t ignoring =
      out.find("Ignoring aggregator URI " + path + ": UnixClient.Write: cannot connect\n");
  const size_t using_udp = out.find("Using aggregator URI " + udp + "\n");
  ASSERT_NE(ignoring, std::string::npos) << out;
  ASSERT_NE(using_udp, std::string::npos) << out;
  EXPECT_LT(ignoring, using_udp);
  EXPECT_NE(out.find("sendFramesToAggregatorPacket(" + udp + ") (exiting): cntMetrics=0  "),
            std::string::npos)
      << out;
}

TEST(Chooser, AUnixListenerThatAppearsLateIsUsed) {
  testkit::TempDir dir;
  const std::string path = dir.file("s");
  Rig rig({path, "127.0.0.1:1"});
  std::unique_ptr<testagg::TestAggregator> agg;
  int steps = 0;
  ASSERT_TRUE(rig.stepUntil([&] {
    if (++steps == 4 && !agg) {  // 0.9 s in, before the probe at 1.2 s
      testagg::Options o;
      o.unix_path = path;
      auto a = testagg::TestAggregator::start(o);
      EXPECT_TRUE(a);
      agg = std::move(*a);
    }
    return rig.chose();
  }));
  ASSERT_TRUE(agg);
  EXPECT_TRUE(agg->waitFor([](const testagg::View& v) { return v.counts.connections == 1; }));
  EXPECT_EQ(rig.probesOf(path), 5);
  EXPECT_EQ(rig.probesOf("127.0.0.1:1"), 0);
  rig.stop();
  EXPECT_NE(rig.lines->joined().find("Using aggregator URI " + path + "\n"), std::string::npos);
}

TEST(Chooser, MarksItsCheckinItem) {
  testagg::Options o;
  o.udp_addr = "127.0.0.1:0";
  auto agg = testagg::TestAggregator::start(o);
  ASSERT_TRUE(agg);
  const std::string udp = (*agg)->udpAddr();
  const std::string item = "aggregator.SendToAggregator";
  polytick::ManualTickClock clock;
  checkin::Table table(clock);
  std::string during;
  ChooserOptions opts;
  opts.clock = &clock;
  opts.checkin = &table;
  opts.on_probe = [&](const std::string&) { during = table.Get(item); };

  // A normal end once `stats` closes.
  {
    Chan<telemetry::Sample> stats(400);
    Done done;
    std::thread t([&] { SendToAggregator({udp}, true, "bm_redis_query", stats, &done, opts); });
    stats.close();
    t.join();
    EXPECT_EQ(during, "Started");
    EXPECT_EQ(table.Get(item), "ExitedOK");
  }

  // The text sender refuses a type code it has no form for: a panic, which goes on.
  Chan<telemetry::Sample> stats(400);
  telemetry::PointMap points;
  points.set("x", 1, 'x');
  ASSERT_TRUE(stats.send(telemetry::Sample(7, 1600000000, std::move(points))));
  std::string caught;
  std::thread t([&] {
    try {
      SendToAggregator({udp}, false, "bm_redis_query", stats, nullptr, opts);
    } catch (const Panic& p) {
      caught = p.what();
    }
  });
  t.join();
  EXPECT_EQ(caught, "unimplemented typex");
  EXPECT_EQ(table.Get(item), "Exited");
  // Started again by its runner, the item shows "Started" once more.
  stats.close();
  std::thread again([&] { SendToAggregator({udp}, true, "bm_redis_query", stats, nullptr, opts); });
  again.join();
  EXPECT_EQ(during, "Started");
  EXPECT_EQ(table.Get(item), "ExitedOK");
}

// In a child process: the fatal ends.
void chooseInChild(std::vector<std::string> uris, bool binary) {
  auto clock = std::make_unique<polytick::ManualTickClock>();
  auto* c = clock.release();  // the process ends inside the chooser
  std::thread([c] {
    while (true) {
      c->waitIdle(1);
      c->advance(kProbeRetry);
    }
  }).detach();
  ChooserOptions opts;
  opts.clock = c;
  auto* counts = new std::map<std::string, int>();
  opts.on_probe = [counts, second = uris.back(), binary](const std::string& uri) {
    if (!binary || ++(*counts)[uri] > (uri == second ? 1 : 15)) {
      _exit(3);  // a probe too many
    }
  };
  auto* stats = new Chan<telemetry::Sample>(1);
  SendToAggregator(uris, binary, "bm_redis_query", *stats, nullptr, opts);
  _exit(4);  // not reached: the chooser ends the process
}

TEST(ChooserDeathTest, FatalWhenNothingIsUsable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir dir;
  EXPECT_EXIT(chooseInChild({dir.file("a"), dir.file("b")}, true), ::testing::ExitedWithCode(1),
              "Ignoring aggregator URI [^\n]*/b: UnixClient.Write: cannot connect\n.*"
              "No valid aggregator URIs");
  EXPECT_EXIT(chooseInChild({"127.0.0.1:8034", dir.file("a")}, false), ::testing::ExitedWithCode(1),
              "plain over unix socket not yet supported");
}

}  // namespace
}  // namespace bm::common::aggregator
