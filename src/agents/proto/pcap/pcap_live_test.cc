// Live capture on lo against a redis-server of our own, with tshark as the independent count.
// Needs root (raw sockets); skips without it or without redis-server, redis-cli and tshark.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "testing/test_kit.h"

namespace bm::proto::pcap {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

using bm::testkit::haveProgram;
using bm::testkit::runOutput;
using bm::testkit::slurp;
using bm::testkit::spawn;
using bm::testkit::stopChild;
using bm::testkit::TempDir;
using bm::testkit::waitFor;

class LiveCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "live capture needs root";
    }
    for (const char* prog : {"redis-server", "redis-cli", "tshark"}) {
      if (!haveProgram(prog)) {
        GTEST_SKIP() << prog << " not installed";
      }
    }
    // The server answering on the port must be the one we started.
    bm::testkit::RedisServer s = bm::testkit::startRedis(
        [&](uint16_t port) { return bm::testkit::redisServerArgs(port, dir_); },
        dir_ + "/redis.err", 10s);
    redis_ = s.pid;
    port_ = s.port;
    ASSERT_GT(redis_, 0) << "no redis-server of ours came up: "
                         << bm::testkit::slurp(dir_ + "/redis.err");
  }
  void TearDown() override { stopChild(redis_, SIGTERM); }

  std::unique_ptr<Pcap> openLo(const std::string& filter) {
    auto [p, err] = Pcap::Create("lo");
    EXPECT_TRUE(err);
    EXPECT_TRUE(p->SetSnaplen(262144));
    EXPECT_TRUE(p->SetBufferSize(8 << 20));
    EXPECT_TRUE(p->SetTimeout(10));
    auto st = p->Activate();
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    auto n = p->Setfilter(filter);
    EXPECT_TRUE(n) << (n ? "" : n.error().text());
    return std::move(p);
  }

  TempDir tmp_{"pcap_live_test"};
  std::string dir_ = tmp_.path();
  uint16_t port_ = 0;
  pid_t redis_ = -1;
};

TEST_F(LiveCapture, CapturedEqualsTsharkCount) {
  const std::string filter = "tcp and host 127.0.0.1 and port " + std::to_string(port_);
  auto p = openLo(filter);
  ASSERT_TRUE(p);
  const std::string out = dir_ + "/tshark.pcapng";
  pid_t tshark = spawn({"tshark", "-i", "lo", "-f", filter, "-w", out}, dir_ + "/tshark.err");
  ASSERT_GT(tshark, 0);
  ASSERT_TRUE(waitFor(
      [&] { return slurp(dir_ + "/tshark.err").find("Capture started") != std::string::npos; },
      20s));

  std::atomic<int> delivered{0};
  std::atomic<int> pongs{0};
  std::thread loop([&] {
    p->LoopWithCallbackAllocless(0, [&](TcpPacket& k) {
      delivered.fetch_add(1);
      if (std::string_view(reinterpret_cast<const char*>(k.Payload.data()), k.Payload.size()) ==
          "+PONG\r\n") {
        pongs.fetch_add(1);
      }
      return false;
    });
  });
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(runOutput("redis-cli -p " + std::to_string(port_) + " ping"), "PONG\n");
  }
  // Let both captures drain: our count stops growing.
  uint32_t last = 0;
  auto stable_since = steady_clock::now();
  ASSERT_TRUE(waitFor(
      [&] {
        uint32_t now = p->captured();
        if (now != last) {
          last = now;
          stable_since = steady_clock::now();
        }
        return pongs.load() == 10 && steady_clock::now() - stable_since > 500ms;
      },
      20s));
  stopChild(tshark, SIGINT);
  std::string counted = runOutput("tshark -r " + out + " 2>/dev/null | wc -l");
  uint32_t tshark_frames = static_cast<uint32_t>(std::stoul(counted));

  auto done = std::async(std::launch::async, [&] { loop.join(); });
  auto t0 = steady_clock::now();
  p->BreakLoop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "BreakLoop did not end the loop";
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - t0);
  std::printf("break of a busy live loop took %lld us\n", static_cast<long long>(took.count()));

  auto st = p->Getstats();
  ASSERT_TRUE(st) << st.error().text();
  std::printf("%s\ntshark: %u frames\n", st->String().c_str(), tshark_frames);
  EXPECT_EQ(st->Captured, tshark_frames);
  EXPECT_EQ(static_cast<uint32_t>(delivered.load()), st->Captured);
  EXPECT_TRUE(st->DecodeErr.empty());
  EXPECT_GE(st->Received, st->Captured);
  EXPECT_EQ(pongs.load(), 10);
  p->Close();
  p->BreakLoop();  // after Close: nothing happens
  p->Close();
}

TEST_F(LiveCapture, BreakLoopEndsAnIdleLoopPromptly) {
  auto p = openLo("tcp and port " + std::to_string(port_));
  ASSERT_TRUE(p);
  std::atomic<bool> started{false};
  std::promise<void> ended;
  std::thread loop([&] {
    started = true;
    p->LoopWithCallbackAllocless(0, [](TcpPacket&) { return false; });
    ended.set_value();
  });
  ASSERT_TRUE(waitFor([&] { return started.load(); }, 5s));
  std::this_thread::sleep_for(100ms);  // let the loop block in poll
  auto t0 = steady_clock::now();
  p->BreakLoop();
  auto status = ended.get_future().wait_for(10s);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - t0);
  ASSERT_EQ(status, std::future_status::ready) << "BreakLoop did not wake the idle loop";
  loop.join();
  std::printf("break of an idle live loop took %lld us\n", static_cast<long long>(took.count()));
  p->Close();
  p->BreakLoop();
}

}  // namespace
}  // namespace bm::proto::pcap
