// Live captures on lo as root against a redis-server of the test's own, driven by redis-benchmark
// while tcpdump records the same traffic: the commands the sniffer hands over equal the server's
// own INFO commandstats deltas, and the frames it captured equal what tshark counts in the
// recording. Needs root, redis-server, redis-cli, redis-benchmark, tcpdump and tshark.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/tcp/sniffer/capture/capture.h"
#include "agents/proto/tcp/sniffer/capture/verb_counter.h"
#include "agents/proto/tcp/sniffer/filter/filter.h"
#include "testing/child_process.h"
#include "testing/test_kit.h"

namespace bm::proto::tcp::sniffer::capture {
namespace {

using namespace std::chrono_literals;
using bm::testkit::ChildProcess;
using pcap::devices::Netdevice;
using pcap::devices::TcpAddr;
using testkit::verbCounting;
using testkit::VerbCounts;

// The calls of each command in the server's INFO commandstats.
std::map<std::string, long> commandStats(uint16_t port) {
  std::map<std::string, long> out;
  std::istringstream in(
      bm::testkit::runOutput("redis-cli -p " + std::to_string(port) + " INFO commandstats"));
  for (std::string line; std::getline(in, line);) {
    // cmdstat_set:calls=2000,usec=...
    if (line.rfind("cmdstat_", 0) != 0) {
      continue;
    }
    size_t colon = line.find(':');
    size_t calls = line.find("calls=");
    if (colon != std::string::npos && calls != std::string::npos) {
      out[line.substr(8, colon - 8)] = std::atol(line.c_str() + calls + 6);
    }
  }
  return out;
}

long tsharkCount(const std::string& file, const std::string& fields = "") {
  std::string cmd = "tshark -r " + file + fields + " 2>/dev/null | wc -l";
  return std::atol(bm::testkit::runOutput(cmd).c_str());
}

class LiveCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root";
    }
    for (const char* tool : {"redis-server", "redis-cli", "redis-benchmark", "tcpdump", "tshark"}) {
      if (!bm::testkit::haveProgram(tool)) {
        GTEST_SKIP() << "needs " << tool;
      }
    }
    bm::testkit::RedisServer s = bm::testkit::startRedis(
        [&](uint16_t port) {
          std::vector<std::string> args = bm::testkit::redisServerArgs(port, tmp_.path());
          for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--bind") {
              args.insert(args.begin() + static_cast<long>(i) + 2, "::1");  // both loopbacks
              break;
            }
          }
          return args;
        },
        tmp_.file("redis.log"), 20s);
    redis_ = s.pid;
    port_ = s.port;
    ASSERT_GT(redis_, 0) << bm::testkit::slurp(tmp_.file("redis.log"));
  }
  void TearDown() override { bm::testkit::stopChild(redis_, SIGTERM); }

  Netdevice lo(const char* ip) const {
    Netdevice d;
    d.Name = "lo";
    d.IsLoopback = true;
    d.Binds.push_back(TcpAddr{xnet::parseIP(ip).value(), port_, ""});
    return d;
  }

  std::string bench(const std::string& host, const std::string& extra) const {
    return "redis-benchmark -h " + host + " -p " + std::to_string(port_) + " -q " + extra +
           " >/dev/null 2>&1";
  }

  bm::testkit::TempDir tmp_{"bm_live_capture"};
  uint16_t port_ = 0;
  pid_t redis_ = -1;
};

TEST_F(LiveCaptureTest, CommandsAndFramesMatchTheServerAndTshark) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const bool v6 = std::string(host) == "::1";
    Netdevice dev = lo(host);
    Result<filter::ComposedFilter> f = filter::composeBPF(0, 0, 0, dev, filter::kLinkTypeEthernet);
    ASSERT_TRUE(f.has_value());
    if (v6) {
      EXPECT_EQ(f->filter.rfind("tcp and (", 0), 0u);
    }
    std::string rec = tmp_.file(std::string("rec-") + (v6 ? "6" : "4") + ".pcap");
    ChildProcess tcpdump({"/usr/bin/tcpdump", "-i", "lo", "-U", "-s", "0", "-w", rec, f->filter});
    ASSERT_TRUE(tcpdump.waitForErr("listening on lo")) << tcpdump.err();

    VerbCounts verbs;
    SnifferResult s =
        NewTcpConnectionSniffer(dev, 8 << 20, 262144, 100, v6, 0, 0, true, 0, verbCounting(verbs));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_TRUE((*s)->GetPacketStats().endOfData);
    std::thread runner([&] { (*s)->Run(10000); });
    (*s)->registered.wait();
    ASSERT_TRUE((*s)->GetPacketStats().stat.has_value());

    std::map<std::string, long> before = commandStats(port_);
    ASSERT_EQ(bm::testkit::runCommand(bench(host, "-n 3000 -t set,get,incr,lpush")).exit_code, 0);
    ASSERT_EQ(bm::testkit::runCommand(bench(host, "-n 20000 -P 16 -t set,get,lpush")).exit_code, 0);
    // A last command marks the end of the traffic for the sniffer.
    ASSERT_EQ(bm::testkit::runCommand("redis-cli -h " + std::string(host) + " -p " +
                                      std::to_string(port_) + " ping >/dev/null")
                  .exit_code,
              0);
    std::map<std::string, long> after = commandStats(port_);
    EXPECT_TRUE(bm::testkit::waitFor([&] { return verbs.get("ping") >= 1; }, 60s));
    for (const char* verb : {"set", "get", "incr", "lpush", "ping"}) {
      SCOPED_TRACE(verb);
      EXPECT_EQ(verbs.get(verb), after[verb] - before[verb]);
      EXPECT_GT(verbs.get(verb), 0);
    }

    // The recording catches up with the capture: then both hold the same frames.
    PacketStats stats = (*s)->GetPacketStats();
    ASSERT_TRUE(stats.stat.has_value());
    EXPECT_EQ(stats.stat->Dropped, 0u);
    EXPECT_TRUE(bm::testkit::waitFor(
        [&] {
          stats = (*s)->GetPacketStats();
          return static_cast<long>(stats.stat->Captured) == tsharkCount(rec);
        },
        30s, 200ms));
    tcpdump.signal(SIGINT);
    tcpdump.wait();
    EXPECT_EQ(static_cast<long>(stats.stat->Captured), tsharkCount(rec));

    nukeAllSniffers();
    runner.join();
    EXPECT_TRUE((*s)->GetPacketStats().endOfData);

    // The recording replayed through a file sniffer hands over the same commands.
    VerbCounts replayed;
    std::string binding =
        v6 ? "[::1]:" + std::to_string(port_) : "127.0.0.1:" + std::to_string(port_);
    SnifferResult file = NewTcpDumpSniffer(rec, binding, v6, 0, 0, true, 0, verbCounting(replayed));
    ASSERT_TRUE(file.has_value()) << file.error().text();
    (*file)->Run(10000);
    for (const char* verb : {"set", "get", "incr", "lpush", "ping"}) {
      SCOPED_TRACE(verb);
      EXPECT_EQ(replayed.get(verb), verbs.get(verb));
    }
  }
}

TEST_F(LiveCaptureTest, SubsamplingTracksTheClientPortsWithTheirLowBitsZero) {
  std::string rec = tmp_.file("all.pcap");
  ChildProcess tcpdump({"/usr/bin/tcpdump", "-i", "lo", "-U", "-s", "128", "-w", rec,
                        "tcp port " + std::to_string(port_)});
  ASSERT_TRUE(tcpdump.waitForErr("listening on lo")) << tcpdump.err();

  VerbCounts verbs;
  std::atomic<int> made{0};
  SnifferResult s =
      NewTcpConnectionSniffer(lo("127.0.0.1"), 8 << 20, 262144, 100, false, 0, 0, true, 2, [&] {
        made++;
        return std::make_unique<testkit::VerbHandler>(verbs);
      });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  std::thread runner([&] { (*s)->Run(10000); });
  (*s)->registered.wait();
  ASSERT_EQ(bm::testkit::runCommand(bench("127.0.0.1", "-c 64 -n 5000 -t set")).exit_code, 0);

  // Every client port of the recording, and those a quarter of the connections keep.
  std::set<long> ports;
  auto collect = [&] {
    ports.clear();
    std::istringstream in(bm::testkit::runOutput("tshark -r " + rec +
                                                 " -Y 'tcp.dstport==" + std::to_string(port_) +
                                                 "' -T fields -e tcp.srcport 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) {
        ports.insert(std::atol(line.c_str()));
      }
    }
  };
  size_t kept = 0;
  EXPECT_TRUE(bm::testkit::waitFor(
      [&] {
        collect();
        kept = 0;
        for (long p : ports) {
          kept += (p & 3) == 0 ? 1 : 0;
        }
        return ports.size() >= 64 && static_cast<size_t>(made.load()) == kept;
      },
      30s, 200ms));
  EXPECT_GE(ports.size(), 64u);
  EXPECT_EQ(static_cast<size_t>(made.load()), kept);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, ports.size());
  tcpdump.signal(SIGINT);
  tcpdump.wait();
  nukeAllSniffers();
  runner.join();
}

TEST_F(LiveCaptureTest, UnprivilegedAgentCapturesThroughTheHelper) {
  if (!bm::testkit::haveProgram("setpriv") || !bm::testkit::haveProgram("/usr/sbin/setcap")) {
    GTEST_SKIP() << "needs setpriv and setcap";
  }
  // Installed as the README says, in a directory nobody may traverse.
  namespace fs = std::filesystem;
  bm::testkit::TempDir dir("bm_helper_install");
  fs::permissions(dir.path(), fs::perms(0755));
  std::string helper = dir.file("bm-dump");
  std::string probe = dir.file("probe");
  fs::copy_file(BM_DUMP, helper);
  fs::copy_file(BM_HELPER_PROBE, probe);
  ASSERT_EQ(::chown(helper.c_str(), 0, 65534), 0);
  fs::permissions(helper, fs::perms(0750));
  fs::permissions(probe, fs::perms(0755));
  ASSERT_EQ(bm::testkit::runCommand("/usr/sbin/setcap cap_net_raw+ep " + helper).exit_code, 0);

  ChildProcess agent({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe,
                      helper, "127.0.0.1:" + std::to_string(port_)});
  ASSERT_EQ(agent.readLine(), "ready") << agent.err();
  std::map<std::string, long> before = commandStats(port_);
  ASSERT_EQ(bm::testkit::runCommand(bench("127.0.0.1", "-n 3000 -t set,get")).exit_code, 0);
  ASSERT_EQ(bm::testkit::runCommand(bench("127.0.0.1", "-n 20000 -P 16 -t set,lpush")).exit_code,
            0);
  ASSERT_EQ(bm::testkit::runCommand("redis-cli -p " + std::to_string(port_) + " ping >/dev/null")
                .exit_code,
            0);
  std::map<std::string, long> after = commandStats(port_);
  ASSERT_EQ(agent.readLine(), "ping") << agent.err();

  // The helper is the probe's child; SIGTERM ends it, its stream and so the capture.
  std::string children = bm::testkit::slurp("/proc/" + std::to_string(agent.pid()) + "/task/" +
                                            std::to_string(agent.pid()) + "/children");
  pid_t helper_pid = std::atoi(children.c_str());
  ASSERT_GT(helper_pid, 0) << children;
  ::kill(helper_pid, SIGTERM);
  agent.wait();
  EXPECT_EQ(agent.exitCode(), 0) << agent.err();
  std::map<std::string, long> seen;
  std::istringstream out(agent.out());
  for (std::string verb; out >> verb;) {
    out >> seen[verb];
  }
  for (const char* verb : {"set", "get", "lpush", "ping"}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(seen[verb], after[verb] - before[verb]);
    EXPECT_GT(seen[verb], 0);
  }
  EXPECT_NE(agent.err().find("bm-dump finished with exit code: <nil>\n"), std::string::npos)
      << agent.err();
  EXPECT_NE(agent.err().find(" packets received, 0 dropped, 0 dropped by the interface\n"),
            std::string::npos)
      << agent.err();
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer::capture
