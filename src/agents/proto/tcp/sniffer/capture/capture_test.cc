#include "agents/proto/tcp/sniffer/capture/capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/bm-dump/client/client.h"
#include "log/log.h"
#include "testing/test_kit.h"

namespace bm::proto::tcp::sniffer::capture {
namespace {

namespace fs = std::filesystem;
using pcap::devices::Netdevice;
using pcap::devices::TcpAddr;

// Counts the connections made, the requests that begin a RESP command and the reader-less flushes.
struct Counts {
  std::atomic<int> connections{0};
  std::atomic<int> commands{0};
  std::atomic<int> flushes{0};
};

class CountingHandler final : public TcpConnectionHandler {
 public:
  explicit CountingHandler(Counts& c) : c_(c) {}
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(bm::Time /*t*/, TcpReader* reader) override {
    if (reader == nullptr) {
      c_.flushes++;
    } else if (auto s = reader->peekSpan(); !s.empty() && s[0] == '*') {
      c_.commands++;
    }
    return DecoderResponse::DecoderConsumed;
  }
  DecoderResponse OnResponse(bm::Time /*t*/, TcpReader* /*reader*/) override {
    return DecoderResponse::DecoderConsumed;
  }

 private:
  Counts& c_;
};

TcpConnectionHandlerFactory counting(Counts& c) {
  return [&c] {
    c.connections++;
    return std::make_unique<CountingHandler>(c);
  };
}

// The log's lines go to a file of the test while it lives.
class LogCapture {
 public:
  LogCapture() : path_(tmp_.file("log")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    log::UseDestination(log::fdDestination(fd_));
  }
  ~LogCapture() {
    log::UseDestination(log::fdDestination(STDERR_FILENO));
    ::close(fd_);
  }
  std::string text() const { return testkit::slurp(path_); }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  testkit::TempDir tmp_{"bm_capture_log"};
  std::string path_;
  int fd_ = -1;
};

// A packet source that only answers filters, from a script.
class FakeSource final : public TcpPacketGenerator {
 public:
  explicit FakeSource(std::vector<Result<uint32_t>> answers) : answers_(std::move(answers)) {}
  void BreakLoop() override {}
  void Close() override { closed = true; }
  int32_t Datalink() const override { return 1; }
  Result<pcap::pkt::SavedPacket> GetPacket() override { return Err("EOF"); }
  Result<pcap::stat::Stat> GetStats() override { return pcap::stat::Stat{}; }
  void LoopWithCallback(int, pcap::Pcap::SavedCallback) override {}
  void LoopWithCallbackAllocless(int, pcap::Pcap::LoopCallback) override {}
  Result<uint32_t> Setfilter(const std::string& text) override {
    filters.push_back(text);
    Result<uint32_t> a = answers_.at(std::min(filters.size(), answers_.size()) - 1);
    return a;
  }

  std::vector<std::string> filters;
  bool closed = false;

 private:
  std::vector<Result<uint32_t>> answers_;
};

Netdevice device(const std::vector<std::pair<const char*, uint16_t>>& binds) {
  Netdevice d;
  d.Name = "eth0";
  for (const auto& [ip, port] : binds) {
    d.Binds.push_back(TcpAddr{xnet::parseIP(ip).value(), port, ""});
  }
  return d;
}

TEST(SetupTest, OlderLibpcapRefusalIsRetriedInThePlainForm) {
  LogCapture log;
  Sniffer s;
  auto source = std::make_unique<FakeSource>(
      std::vector<Result<uint32_t>>{Err("unknown ip proto 'tcp'"), 20u});
  FakeSource* fake = source.get();
  s.handle = std::move(source);
  Counts counts;
  auto err = setup(s, false, 0, 0, counting(counts), 0, true, device({{"10.0.0.5", 6379}}));
  ASSERT_FALSE(err.has_value()) << err->text();
  ASSERT_EQ(fake->filters.size(), 2u);
  EXPECT_EQ(fake->filters[0].rfind("ip proto \\tcp and (", 0), 0u);
  const std::string plain =
      "tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src port 6379))";
  EXPECT_EQ(fake->filters[1], plain);
  EXPECT_FALSE(fake->closed);
  EXPECT_EQ(s.device, "eth0");
  ASSERT_EQ(s.options.bindings.size(), 1u);
  EXPECT_EQ(s.options.bindings[0].port, 6379);
  EXPECT_TRUE(log.has("[eth0] Applying filter [20]: " + plain + "\n")) << log.text();
}

TEST(SetupTest, FailingFilterClosesTheSourceAndSaysWhetherIPv6WasInIt) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    Sniffer s;
    auto source = std::make_unique<FakeSource>(std::vector<Result<uint32_t>>{Err("syntax error")});
    FakeSource* fake = source.get();
    s.handle = std::move(source);
    Netdevice dev = v6 ? device({{"10.0.0.5", 6379}, {"::1", 6379}}) : device({{"10.0.0.5", 6379}});
    auto err = setup(s, v6, 0, 0, nullptr, 0, true, dev);
    ASSERT_TRUE(err.has_value());
    ASSERT_EQ(fake->filters.size(), 1u);  // no retry for another refusal
    EXPECT_EQ(err->text(),
              "Error: setting filter [" + fake->filters[0] + "] on eth0 failed: syntax error");
    EXPECT_EQ(err->IPv6issue, v6);
    EXPECT_TRUE(fake->closed);
  }
  Sniffer s;
  s.handle = std::make_unique<FakeSource>(std::vector<Result<uint32_t>>{1u});
  Netdevice none;
  none.Name = "eth1";
  auto err = setup(s, false, 0, 0, nullptr, 0, true, none);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "composeBPF error: " + none.String());
}

const std::string kFixture = std::string(BM_PCAP_TESTDATA) + "/redis_lo.pcap";

TEST(RunTest, CaptureFileRunsToItsEndAndClosesEveryConnection) {
  LogCapture log;
  Counts counts;
  SnifferResult s = NewTcpDumpSniffer(kFixture, "127.0.0.1:57299,[::1]:57299", true, 0, 0, true, 0,
                                      counting(counts));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ((*s)->device, "BMtestDEV");
  EXPECT_TRUE(log.has("[BMtestDEV] Applying filter [")) << log.text();
  EXPECT_TRUE((*s)->GetPacketStats().endOfData);
  EXPECT_FALSE((*s)->registered.isClosed());

  (*s)->Run(1000);
  EXPECT_TRUE((*s)->registered.isClosed());
  EXPECT_EQ(counts.connections.load(), 7);  // six IPv4 connections and one IPv6
  EXPECT_EQ(counts.commands.load(), 7);     // ping, set, get, set, get, ping, del
  EXPECT_TRUE((*s)->GetPacketStats().endOfData);
  EXPECT_FALSE(log.has("TCP sniffer exiting with panic:")) << log.text();
}

TEST(RunTest, GetPacketPullsSegmentsUntilTheEndOfTheFile) {
  LogCapture log;
  SnifferResult s = NewTcpDumpSniffer(kFixture, "[::1]:57299", true, 0, 0, true, 0, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  int segments = 0;
  for (;;) {
    Result<pcap::pkt::SavedPacket> p = (*s)->handle->GetPacket();
    if (!p) {
      EXPECT_EQ(p.error().text(), "EOF");
      break;
    }
    EXPECT_FALSE(p->packet().IsIPv4);
    segments++;
  }
  EXPECT_EQ(segments, 10);  // the IPv6 connection's frames, as tshark counts them
}

TEST(RunTest, CapacityZeroEndsTheRunAtOnce) {
  LogCapture log;
  Counts counts;
  SnifferResult s =
      NewTcpDumpSniffer(kFixture, "127.0.0.1:57299", false, 0, 0, true, 0, counting(counts));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // The capture's last words are a warning: an operator at WARN still learns why it ended.
  const int level = log::Level();
  log::SetLevel(log::WARN);
  (*s)->Run(0);
  log::SetLevel(level);
  EXPECT_TRUE(log.has("[WARN] TCP sniffer exiting with panic: BMtestDEV invalid list capacity"))
      << log.text();
  EXPECT_EQ(counts.connections.load(), 0);
  EXPECT_TRUE((*s)->GetPacketStats().endOfData);
  // The low 32 bits of the capacity count: 2^32 is 0 as well.
  SnifferResult again =
      NewTcpDumpSniffer(kFixture, "127.0.0.1:57299", false, 0, 0, true, 0, counting(counts));
  ASSERT_TRUE(again.has_value());
  (*again)->Run(int64_t{1} << 32);
  EXPECT_EQ(counts.connections.load(), 0);
}

// Holds every request until released.
class BlockingHandler final : public TcpConnectionHandler {
 public:
  explicit BlockingHandler(std::shared_ptr<Done> release) : release_(std::move(release)) {}
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(bm::Time /*t*/, TcpReader* /*reader*/) override {
    release_->wait();
    return DecoderResponse::DecoderConsumed;
  }
  DecoderResponse OnResponse(bm::Time /*t*/, TcpReader* /*reader*/) override {
    return DecoderResponse::DecoderConsumed;
  }

 private:
  std::shared_ptr<Done> release_;
};

TEST(RunTest, AsyncConnectionThatDoesNotEndIsWaitedForFiveSeconds) {
  LogCapture log;
  auto release = std::make_shared<Done>();
  // The one IPv6 connection of the recording.
  SnifferResult s = NewTcpDumpSniffer(kFixture, "[::1]:57299", true, 0, 0, true, 0, [release] {
    return std::make_unique<BlockingHandler>(release);
  });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  (*s)->options.syncMode = CapSyncMode::kAsync;
  (*s)->Run(1000);
  EXPECT_TRUE(log.has("[BMtestDEV] TCP sniffer: exiting with 1 async conns still active\n"))
      << log.text();
  release->close();
  // As in the agent, a sniffer whose connection task may still run is never destroyed. It stays
  // reachable from a static, so the leak check at exit does not report it.
  static Sniffer* volatile kept = nullptr;
  kept = s->release();
  (void)kept;
}

TEST(RunTest, EndOfAnyRunBreaksALiveSniffer) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs the capture capability";
  }
  for (int64_t fileCapacity : {int64_t{1000}, int64_t{0}}) {
    SCOPED_TRACE(fileCapacity);
    LogCapture log;
    Counts live_counts;
    Netdevice lo = device({{"127.0.0.1", 9}});
    lo.Name = "lo";
    SnifferResult live = NewTcpConnectionSniffer(lo, 1 << 20, 262144, 100, false, 0, 0, true, 0,
                                                 counting(live_counts));
    ASSERT_TRUE(live.has_value()) << live.error().text();
    std::thread runner([&] { (*live)->Run(1000); });
    (*live)->registered.wait();
    PacketStats running = (*live)->GetPacketStats();
    ASSERT_TRUE(running.stat.has_value());
    EXPECT_EQ(running.stat->Dropped, 0u);
    EXPECT_EQ(running.stat->ConnTracked, 0u);

    Counts file_counts;
    SnifferResult file =
        NewTcpDumpSniffer(kFixture, "127.0.0.1:57299", false, 0, 0, true, 0, counting(file_counts));
    ASSERT_TRUE(file.has_value()) << file.error().text();
    (*file)->Run(fileCapacity);
    runner.join();  // broken by the end of the file's run
    EXPECT_TRUE((*live)->GetPacketStats().endOfData);
  }
}

std::string fakeHelper(const testkit::TempDir& dir, const std::string& linkAndAction) {
  std::string path = dir.file("helper-" + linkAndAction);
  fs::copy_file(BM_FAKE_HELPER, path);
  fs::permissions(path, fs::perms(0750));
  return path;
}

TEST(HelperSnifferTest, StreamEndsTheRunAndTheHelpersEndInterrupts) {
  LogCapture log;
  testkit::TempDir dir;
  auto exe = bm_dump::client::CheckExePermissions(fakeHelper(dir, "113-exit0"));
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  auto interrupted = std::make_shared<Done>();
  Counts counts;
  SnifferResult s = NewTcpDumpHelper(*exe, "127.0.0.1:6379", 8388608, 262144, false, 0, 0, true, 0,
                                     counting(counts), [interrupted] { interrupted->close(); });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ((*s)->device, "helper");
  (*s)->Run(1000);  // the helper wrote its header and ended: the stream ends
  interrupted->wait();
  EXPECT_TRUE(testkit::waitFor([&] { return log.has("sniffer exited, killing helper\n"); },
                               std::chrono::seconds(60)));
  EXPECT_TRUE(log.has("bm-dump finished with exit code: <nil>\n")) << log.text();
}

TEST(HelperSnifferTest, StreamOfAnotherLinkTypeIsRefusedWithoutAnInterrupt) {
  LogCapture log;
  testkit::TempDir dir;
  auto exe = bm_dump::client::CheckExePermissions(fakeHelper(dir, "276-wait"));
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  std::atomic<bool> interrupted{false};
  SnifferResult s = NewTcpDumpHelper(*exe, "127.0.0.1:6379", 8388608, 262144, false, 0, 0, true, 0,
                                     nullptr, [&interrupted] { interrupted = true; });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "pcap helper stream has link type 276; only 0, 1 and 113 can be decoded");
  EXPECT_TRUE(
      testkit::waitFor([&] { return log.has("bm-dump finished with exit code: signal: killed\n"); },
                       std::chrono::seconds(60)))
      << log.text();
  EXPECT_FALSE(interrupted.load());
}

TEST(HelperSnifferTest, TcpdumpAsTheHelperWritesALinkTypeThatIsRefused) {
  if (::geteuid() != 0 || !testkit::haveProgram("/usr/bin/tcpdump")) {
    GTEST_SKIP() << "needs root and tcpdump";
  }
  LogCapture log;
  testkit::TempDir dir;
  std::string copy = dir.file("tcpdump");
  fs::copy_file("/usr/bin/tcpdump", copy);
  fs::permissions(copy, fs::perms(0750));
  auto exe = bm_dump::client::CheckExePermissions(copy);
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  const uint16_t port = testkit::freePort();  // nothing listens: each connect is a SYN and a RST
  ASSERT_NE(port, 0);
  std::atomic<bool> interrupted{false};
  Done made;
  std::optional<SnifferResult> s;
  std::thread ctor([&] {
    s = NewTcpDumpHelper(*exe, "127.0.0.1:" + std::to_string(port), 8388608, 262144, false, 0, 0,
                         true, 0, nullptr, [&interrupted] { interrupted = true; });
    made.close();
  });
  // tcpdump holds its output in stdio buffers: matching traffic pushes the stream header out.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (!made.waitFor(std::chrono::milliseconds(1))) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);  // refused
    ::close(fd);
  }
  ctor.join();
  ASSERT_FALSE(s->has_value());
  // tcpdump writes Linux cooked capture v2 on "any".
  EXPECT_EQ(s->error().text(),
            "pcap helper stream has link type 276; only 0, 1 and 113 can be decoded");
  EXPECT_TRUE(
      testkit::waitFor([&] { return log.has("bm-dump finished with exit code: signal: killed\n"); },
                       std::chrono::seconds(60)))
      << log.text();
  EXPECT_FALSE(interrupted.load());
}

TEST(HelperSnifferTest, ScriptHelperCannotStart) {
  testkit::TempDir dir;
  std::string script = dir.write("script", "#!/bin/sh\nexit 0\n");
  fs::permissions(script, fs::perms(0750));
  auto exe = bm_dump::client::CheckExePermissions(script);
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  SnifferResult s =
      NewTcpDumpHelper(*exe, "127.0.0.1:6379", 8388608, 262144, false, 0, 0, true, 0, nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "Pcap Helper exec \"" + script + "\" failed: fork/exec " + script +
                                  ": no such file or directory");
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer::capture
