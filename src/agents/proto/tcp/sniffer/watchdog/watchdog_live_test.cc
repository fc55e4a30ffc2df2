// The watchdog against a real capture: a private network namespace with lo up and a redis-server
// of the test's own inside, a live sniffer on the namespace's lo, and the watchdog on a thread
// inside the namespace with its real fingerprint, traffic probe and break function and a short
// period; only the exit is recorded. Needs root, redis-server, redis-cli, redis-benchmark and ip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/tcp/sniffer/capture/capture.h"
#include "agents/proto/tcp/sniffer/capture/verb_counter.h"
#include "agents/proto/tcp/sniffer/dispatch.h"
#include "agents/proto/tcp/sniffer/testkit/netns_rig.h"
#include "agents/proto/tcp/sniffer/watchdog/watchdog.h"
#include "agents/proto/tcp/sniffer/watchdog/watchdog_test_rig.h"
#include "testing/test_kit.h"

namespace bm::proto::tcp::sniffer::watchdog {
namespace {

using namespace std::chrono_literals;
using capture::testkit::verbCounting;
using capture::testkit::VerbCounts;
using testkit::Child;
using testkit::PrivateNetns;

constexpr uint16_t kPort = 6392;  // the server's port inside the namespace
constexpr Duration kPeriod = 200 * kMillisecond;

class WatchdogLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root";
    }
    for (const char* tool : {"redis-server", "redis-cli", "redis-benchmark", "ip"}) {
      if (!bm::testkit::haveProgram(tool)) {
        GTEST_SKIP() << "needs " << tool;
      }
    }
    Result<PrivateNetns> ns = PrivateNetns::create();
    ASSERT_TRUE(ns.has_value()) << ns.error().text();
    ns_.emplace(std::move(*ns));
    ns_->output("ip link set lo up");
    Result<Child> redis = Child::spawn(*ns_, bm::testkit::redisServerArgs(kPort, tmp_.path()),
                                       tmp_.file("redis.log"));
    ASSERT_TRUE(redis.has_value()) << redis.error().text();
    redis_.emplace(std::move(*redis));
    // The server answering is the one started here.
    const std::string want = "process_id:" + std::to_string(redis_->pid()) + "\r";
    ASSERT_TRUE(bm::testkit::waitFor(
        [&] { return cli("INFO server").find(want) != std::string::npos; }, 20s))
        << bm::testkit::slurp(tmp_.file("redis.log"));

    pcap::devices::Netdevice lo;
    lo.Name = "lo";
    lo.IsLoopback = true;
    lo.Binds.push_back(pcap::devices::TcpAddr{xnet::IP::v4(127, 0, 0, 1), kPort, ""});
    // Opened inside the namespace, the handle stays bound to it on any thread.
    capture::SnifferResult s = ns_->run([&] {
      return capture::NewTcpConnectionSniffer(lo, 8 << 20, 262144, 100, false, 0, 0, true, 0,
                                              verbCounting(verbs_));
    });
    ASSERT_TRUE(s.has_value()) << s.error().text();
    sniffer_ = std::move(*s);
    runner_ = std::thread([this] {
      sniffer_->Run(10000);
      run_ended_ = true;
    });
    sniffer_->registered.wait();
    // Whatever an earlier test left in the flags is not this capture's.
    requestSeen = 0;
    responseSeen = 0;
  }

  void TearDown() override {
    if (watchdog_.joinable()) {
      watchdog_.request_stop();
      watchdog_.join();
    }
    if (runner_.joinable()) {
      capture::nukeAllSniffers();
      runner_.join();
    }
    bench_.reset();
    redis_.reset();
  }

  std::string cli(const std::string& cmd) const {
    return ns_->output("redis-cli -p " + std::to_string(kPort) + " " + cmd);
  }

  // Starts the watchdog on a thread inside the namespace with the real look-ups.
  void startWatchdog(const std::string& bindings, Duration exitDelay) {
    WatchdogOptions o;
    o.period = kPeriod;
    o.exit_delay = exitDelay;
    o.quit_exit_delay = exitDelay;
    o.exit = [this](int code) {
      std::lock_guard<std::mutex> lock(mu_);
      exits_.push_back(code);
    };
    watchdog_ = std::jthread([this, bindings, o](std::stop_token stop) mutable {
      if (auto st = ns_->enter(); !st) {
        ADD_FAILURE() << st.error().text();
        return;
      }
      o.stop = std::move(stop);
      Watchdog(
          {}, bindings, false, quit_, state_, [this] { ++callbacks_; }, o);
    });
  }

  std::vector<int> exits() {
    std::lock_guard<std::mutex> lock(mu_);
    return exits_;
  }

  bm::testkit::TempDir tmp_{"bm_watchdog_live"};
  std::optional<PrivateNetns> ns_;
  std::optional<Child> redis_;
  std::optional<Child> bench_;
  VerbCounts verbs_;
  std::unique_ptr<capture::Sniffer> sniffer_;
  std::thread runner_;
  std::atomic<bool> run_ended_{false};

  testrig::LogCapture log_;
  Done quit_;
  std::shared_ptr<testrig::RecordingState> state_ = std::make_shared<testrig::RecordingState>();
  std::atomic<int> callbacks_{0};
  std::mutex mu_;
  std::vector<int> exits_;
  std::jthread watchdog_;
};

TEST_F(WatchdogLiveTest, TrafficKeepsPcapOk) {
  Result<Child> bench = Child::spawn(*ns_,
                                     {"redis-benchmark", "-p", std::to_string(kPort), "-t", "set",
                                      "-n", "100000000", "-c", "2", "-q"},
                                     tmp_.file("bench.log"));
  ASSERT_TRUE(bench.has_value()) << bench.error().text();
  bench_.emplace(std::move(*bench));
  ASSERT_TRUE(bm::testkit::waitFor([&] { return verbs_.get("set") > 100; }, 20s));

  startWatchdog("127.0.0.1:" + std::to_string(kPort), kHour);
  ASSERT_TRUE(bm::testkit::waitFor([&] { return state_->calls().size() >= 5; }, 30s));
  EXPECT_EQ(state_->calls().substr(0, 5), "OOOOO");
  EXPECT_EQ(log_.lines->count("inactivityMinutes"), 0);
  EXPECT_EQ(log_.lines->count("[WARN]"), 0);
  EXPECT_FALSE(run_ended_);
  EXPECT_TRUE(exits().empty());
}

TEST_F(WatchdogLiveTest, NewAddressUnderWildcardBindingEndsTheCapture) {
  const std::string port = std::to_string(kPort);
  startWatchdog("0.0.0.0:" + port, 100 * kMillisecond);
  // One check with the start's addresses first: no message.
  ASSERT_TRUE(bm::testkit::waitFor(
      [&] { return log_.lines->count("Network watchdog inactivityMinutes = 1\n") > 0; }, 20s));
  EXPECT_EQ(log_.lines->count("[WARN]"), 0);
  EXPECT_FALSE(run_ended_);

  ns_->output("ip addr add 10.9.9.9/32 dev lo");
  ASSERT_TRUE(bm::testkit::waitFor([&] { return log_.lines->count("[WARN]") > 0; }, 20s));
  const std::string want = "Bindings ([any]/0.0.0.0:" + port +
                           "/false) changed from {any-127.0.0.1:" + port +
                           "-} to {any-10.9.9.9:" + port + "-127.0.0.1:" + port + "-}\n";
  EXPECT_EQ(log_.lines->count(want), 1) << testing::PrintToString(log_.lines->all());
  // The real break function ends the live capture's loop, and the exit follows.
  EXPECT_TRUE(bm::testkit::waitFor([&] { return run_ended_.load(); }, 20s));
  EXPECT_TRUE(bm::testkit::waitFor([&] { return !exits().empty(); }, 20s));
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_EQ(callbacks_, 0);
}

TEST_F(WatchdogLiveTest, SilentCaptureEndsAfterSixtyOneChecks) {
  startWatchdog("127.0.0.1:" + std::to_string(kPort), 100 * kMillisecond);
  ASSERT_TRUE(bm::testkit::waitFor([&] { return log_.lines->count("[WARN]") > 0; }, 60s));
  EXPECT_EQ(log_.lines->count("No sniffer activity in 61 minutes, forcing agent exit\n"), 1);
  EXPECT_EQ(log_.lines->count("inactivityMinutes = 60\n"), 1);
  EXPECT_EQ(state_->calls(), std::string(60, 'E'));
  // The callback comes after the warning, before the captures are broken.
  EXPECT_TRUE(bm::testkit::waitFor([&] { return callbacks_ > 0; }, 20s));
  EXPECT_TRUE(bm::testkit::waitFor([&] { return run_ended_.load(); }, 20s));
  EXPECT_TRUE(bm::testkit::waitFor([&] { return !exits().empty(); }, 20s));
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_EQ(callbacks_, 1);
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer::watchdog
