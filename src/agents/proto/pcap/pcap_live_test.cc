// Live capture on lo against a redis-server of our own, with tshark as the independent count.
// Needs root (raw sockets); skips without it or without redis-server, redis-cli and tshark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pcap.h"

extern char** environ;

namespace bm::proto::pcap {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string runOutput(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
  }
  pclose(f);
  return out;
}

bool haveProgram(const std::string& name) {
  return !runOutput("command -v " + name + " 2>/dev/null").empty();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& stderr_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid, int sig) {
  if (pid > 0) {
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
  }
}

uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits for a condition that depends on another process, with a deadline against hangs.
template <typename F>
bool waitFor(F cond, std::chrono::milliseconds deadline) {
  auto end = steady_clock::now() + deadline;
  while (!cond()) {
    if (steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LiveCapture : public testing::Test {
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
    dir_ = std::filesystem::temp_directory_path() / ("pcap_live_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    port_ = freePort();
    redis_ = spawn({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                    "--save", "", "--appendonly", "no", "--dir", dir_},
                   dir_ + "/redis.err");
    ASSERT_GT(redis_, 0);
    // The server answering on the port must be the one we started.
    std::string want = "process_id:" + std::to_string(redis_);
    ASSERT_TRUE(waitFor(
        [&] {
          return runOutput("redis-cli -p " + std::to_string(port_) + " info server 2>/dev/null")
                     .find(want) != std::string::npos;
        },
        10s))
        << "redis-server on port " << port_ << " is not ours";
  }
  void TearDown() override {
    stop(redis_, SIGTERM);
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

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

  std::string dir_;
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
  stop(tshark, SIGINT);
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
