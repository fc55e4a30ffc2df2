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
#include "agents/proto/tcp/sniffer/filter/filter.h"
#include "testing/child_process.h"
#include "testing/test_kit.h"

namespace bm::proto::tcp::sniffer::capture {
namespace {

using namespace std::chrono_literals;
using pcap::devices::Netdevice;
using pcap::devices::TcpAddr;
using testkit::ChildProcess;

// Verb (lower case) to the number of commands seen.
struct Verbs {
  std::mutex mu;
  std::map<std::string, long> count;
  long get(const std::string& verb) {
    std::lock_guard lock(mu);
    auto it = count.find(verb);
    return it == count.end() ? 0 : it->second;
  }
};

// Parses whole RESP arrays of bulk strings; answers false while the bytes end inside one.
bool countCommands(const std::string& s, std::vector<std::string>& verbs) {
  size_t at = 0;
  auto number = [&](char tag, long& v) {
    if (at >= s.size() || s[at] != tag) {
      return false;
    }
    size_t e = s.find("\r\n", at);
    if (e == std::string::npos) {
      return false;
    }
    v = std::atol(s.c_str() + at + 1);
    at = e + 2;
    return true;
  };
  while (at < s.size()) {
    long n = 0;
    if (!number('*', n)) {
      return false;
    }
    for (long i = 0; i < n; i++) {
      long len = 0;
      if (!number('$', len) || at + static_cast<size_t>(len) + 2 > s.size()) {
        return false;
      }
      if (i == 0) {
        std::string verb = s.substr(at, static_cast<size_t>(len));
        for (char& c : verb) {
          c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        verbs.push_back(verb);
      }
      at += static_cast<size_t>(len) + 2;
    }
  }
  return true;
}

class VerbHandler final : public TcpConnectionHandler {
 public:
  explicit VerbHandler(Verbs& v) : v_(v) {}
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(bm::Time /*t*/, TcpReader* r) override {
    if (r == nullptr) {
      return DecoderResponse::DecoderConsumed;
    }
    std::string bytes;
    TcpReader peek(r->stream());  // leaves the sniffer's reader where it is
    peek.ix = r->ix;
    peek.offset = r->offset;
    for (auto s = peek.peekSpan(); !s.empty(); s = peek.peekSpan()) {
      bytes.append(reinterpret_cast<const char*>(s.data()), s.size());
      peek.consume(s.size());
    }
    std::vector<std::string> verbs;
    if (!countCommands(bytes, verbs)) {
      return DecoderResponse::DecoderNeedMore;
    }
    std::lock_guard lock(v_.mu);
    for (const std::string& verb : verbs) {
      v_.count[verb]++;
    }
    return DecoderResponse::DecoderConsumed;
  }
  DecoderResponse OnResponse(bm::Time /*t*/, TcpReader* /*r*/) override {
    return DecoderResponse::DecoderConsumed;
  }

 private:
  Verbs& v_;
};

// The calls of each command in the server's INFO commandstats.
std::map<std::string, long> commandStats(uint16_t port) {
  std::map<std::string, long> out;
  std::istringstream in(
      testkit::runOutput("redis-cli -p " + std::to_string(port) + " INFO commandstats"));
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
  return std::atol(testkit::runOutput(cmd).c_str());
}

class LiveCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root";
    }
    for (const char* tool : {"redis-server", "redis-cli", "redis-benchmark", "tcpdump", "tshark"}) {
      if (!testkit::haveProgram(tool)) {
        GTEST_SKIP() << "needs " << tool;
      }
    }
    port_ = testkit::freePort();
    ASSERT_NE(port_, 0);
    std::vector<std::string> args = testkit::redisServerArgs(port_, tmp_.path());
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--bind") {
        args.insert(args.begin() + static_cast<long>(i) + 2, "::1");  // both loopbacks
        break;
      }
    }
    redis_ = testkit::spawn(args, tmp_.file("redis.log"));
    ASSERT_TRUE(testkit::waitForRedis(redis_, port_, 20s))
        << testkit::slurp(tmp_.file("redis.log"));
  }
  void TearDown() override { testkit::stopChild(redis_, SIGTERM); }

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

  testkit::TempDir tmp_{"bm_live_capture"};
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

    Verbs verbs;
    SnifferResult s =
        NewTcpConnectionSniffer(dev, 8 << 20, 262144, 100, v6, 0, 0, true, 0,
                                [&verbs] { return std::make_unique<VerbHandler>(verbs); });
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_TRUE((*s)->GetPacketStats().endOfData);
    std::thread runner([&] { (*s)->Run(10000); });
    (*s)->registered.wait();
    ASSERT_TRUE((*s)->GetPacketStats().stat.has_value());

    std::map<std::string, long> before = commandStats(port_);
    ASSERT_EQ(testkit::runCommand(bench(host, "-n 3000 -t set,get,incr,lpush")).exit_code, 0);
    ASSERT_EQ(testkit::runCommand(bench(host, "-n 20000 -P 16 -t set,get,lpush")).exit_code, 0);
    // A last command marks the end of the traffic for the sniffer.
    ASSERT_EQ(testkit::runCommand("redis-cli -h " + std::string(host) + " -p " +
                                  std::to_string(port_) + " ping >/dev/null")
                  .exit_code,
              0);
    std::map<std::string, long> after = commandStats(port_);
    EXPECT_TRUE(testkit::waitFor([&] { return verbs.get("ping") >= 1; }, 60s));
    for (const char* verb : {"set", "get", "incr", "lpush", "ping"}) {
      SCOPED_TRACE(verb);
      EXPECT_EQ(verbs.get(verb), after[verb] - before[verb]);
      EXPECT_GT(verbs.get(verb), 0);
    }

    // The recording catches up with the capture: then both hold the same frames.
    PacketStats stats = (*s)->GetPacketStats();
    ASSERT_TRUE(stats.stat.has_value());
    EXPECT_EQ(stats.stat->Dropped, 0u);
    EXPECT_TRUE(testkit::waitFor(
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
    Verbs replayed;
    std::string binding =
        v6 ? "[::1]:" + std::to_string(port_) : "127.0.0.1:" + std::to_string(port_);
    SnifferResult file = NewTcpDumpSniffer(rec, binding, v6, 0, 0, true, 0, [&replayed] {
      return std::make_unique<VerbHandler>(replayed);
    });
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

  Verbs verbs;
  std::atomic<int> made{0};
  SnifferResult s =
      NewTcpConnectionSniffer(lo("127.0.0.1"), 8 << 20, 262144, 100, false, 0, 0, true, 2, [&] {
        made++;
        return std::make_unique<VerbHandler>(verbs);
      });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  std::thread runner([&] { (*s)->Run(10000); });
  (*s)->registered.wait();
  ASSERT_EQ(testkit::runCommand(bench("127.0.0.1", "-c 64 -n 5000 -t set")).exit_code, 0);

  // Every client port of the recording, and those a quarter of the connections keep.
  std::set<long> ports;
  auto collect = [&] {
    ports.clear();
    std::istringstream in(testkit::runOutput("tshark -r " + rec +
                                             " -Y 'tcp.dstport==" + std::to_string(port_) +
                                             "' -T fields -e tcp.srcport 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) {
        ports.insert(std::atol(line.c_str()));
      }
    }
  };
  size_t kept = 0;
  EXPECT_TRUE(testkit::waitFor(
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
  if (!testkit::haveProgram("setpriv") || !testkit::haveProgram("/usr/sbin/setcap")) {
    GTEST_SKIP() << "needs setpriv and setcap";
  }
  // Installed as the README says, in a directory nobody may traverse.
  namespace fs = std::filesystem;
  testkit::TempDir dir("bm_helper_install");
  fs::permissions(dir.path(), fs::perms(0755));
  std::string helper = dir.file("bm-dump");
  std::string probe = dir.file("probe");
  fs::copy_file(BM_DUMP, helper);
  fs::copy_file(BM_HELPER_PROBE, probe);
  ASSERT_EQ(::chown(helper.c_str(), 0, 65534), 0);
  fs::permissions(helper, fs::perms(0750));
  fs::permissions(probe, fs::perms(0755));
  ASSERT_EQ(testkit::runCommand("/usr/sbin/setcap cap_net_raw+ep " + helper).exit_code, 0);

  ChildProcess agent({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe,
                      helper, "127.0.0.1:" + std::to_string(port_)});
  ASSERT_EQ(agent.readLine(), "ready") << agent.err();
  std::map<std::string, long> before = commandStats(port_);
  ASSERT_EQ(testkit::runCommand(bench("127.0.0.1", "-n 3000 -t set,get")).exit_code, 0);
  ASSERT_EQ(testkit::runCommand(bench("127.0.0.1", "-n 20000 -P 16 -t set,lpush")).exit_code, 0);
  ASSERT_EQ(
      testkit::runCommand("redis-cli -p " + std::to_string(port_) + " ping >/dev/null").exit_code,
      0);
  std::map<std::string, long> after = commandStats(port_);
  ASSERT_EQ(agent.readLine(), "ping") << agent.err();

  // The helper is the probe's child; SIGTERM ends it, its stream and so the capture.
  std::string children = testkit::slurp("/proc/" + std::to_string(agent.pid()) + "/task/" +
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
