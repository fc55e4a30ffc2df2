// Real traffic: a redis-server in a private network namespace whose loopback has MTU 1500 and no
// segmentation offload (so a 20000-byte value spans segments), driven by redis-cli and recorded by
// tcpdump; the recording is fed through the sniffer via libpcap's file path, and tshark counts the
// same recording independently. Needs root, unshare, redis-server, tcpdump and tshark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/dispatch.h"

namespace bm::proto::tcp::sniffer {
namespace {

namespace fs = std::filesystem;
constexpr int kPort = 6391;

std::string run(const std::string& cmd) {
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

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether the bytes form whole RESP arrays of bulk strings (what redis-cli sends).
bool completeResp(const std::string& s) {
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
  if (s.empty()) {
    return false;
  }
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
      at += static_cast<size_t>(len) + 2;
    }
  }
  return true;
}

struct Seen {
  std::mutex mu;
  std::vector<size_t> requests;  // sizes of whole requests
  bool offThread = false;        // a request was decoded on a connection task
};

class RespHandler final : public TcpConnectionHandler {
 public:
  RespHandler(Seen& seen, std::thread::id capture) : seen_(seen), capture_(capture) {}
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(bm::Time, TcpReader* r) override {
    if (r == nullptr) {
      return DecoderResponse::DecoderConsumed;
    }
    std::string bytes;
    TcpReader peek(r->stream());
    for (auto s = peek.peekSpan(); !s.empty(); s = peek.peekSpan()) {
      bytes.append(reinterpret_cast<const char*>(s.data()), s.size());
      peek.consume(s.size());
    }
    if (!completeResp(bytes)) {
      return DecoderResponse::DecoderNeedMore;
    }
    std::lock_guard<std::mutex> lock(seen_.mu);
    seen_.requests.push_back(bytes.size());
    if (std::this_thread::get_id() != capture_) {
      seen_.offThread = true;
    }
    return DecoderResponse::DecoderConsumed;
  }
  DecoderResponse OnResponse(bm::Time, TcpReader*) override {
    return DecoderResponse::DecoderConsumed;
  }

 private:
  Seen& seen_;
  std::thread::id capture_;
};

class RealTraffic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    for (const char* t : {"unshare", "redis-server", "redis-cli", "tcpdump", "tshark", "ip"}) {
      if (!have(t)) {
        skip_ = std::string("needs ") + t;
        return;
      }
    }
    dir_ = fs::temp_directory_path() / ("bm_sniffer_real_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    {
      std::ofstream v(dir_ / "value");
      v << std::string(20000, 'v');
    }
    std::string d = dir_.string();
    std::string p = std::to_string(kPort);
    std::string script =
        "set -e; cd " + d + "; ip link set lo up; ip link set lo mtu 1500;" +
        " ip link set lo gso_max_segs 1 gso_max_size 1500 || true;" + " redis-server --port " + p +
        " --save '' --appendonly no --dir " + d + " >redis.log 2>&1 & RS=$!;" +
        " for i in $(seq 100); do redis-cli -p " + p +
        " ping >/dev/null 2>&1 && break; sleep 0.05; done;" +
        " tcpdump -i lo -U -w cap.pcap 'tcp port " + p + "' 2>tcpdump.log & TD=$!;" +
        " for i in $(seq 100); do grep -q listening tcpdump.log && break; sleep 0.05; done;" +
        // "listening" can come before the capture sees packets: ping until one is recorded.
        " for i in $(seq 100); do redis-cli -p " + p + " ping >/dev/null;" +
        " [ $(stat -c %s cap.pcap 2>/dev/null || echo 0) -gt 24 ] && break; sleep 0.05; done;" +
        // The server is ours: its run id is written by the instance we started.
        " redis-cli -p " + p + " info server | grep -q 'tcp_port:" + p + "';" + " redis-cli -p " +
        p + " -x set k <value >/dev/null;" + " redis-cli -p " + p + " get k >/dev/null;" +
        " P=; for i in 1 2 3; do redis-cli -p " + p +
        " blpop nokey 0.5 >/dev/null & P=\"$P $!\"; done;" + " wait $P;" + " redis-cli -p " + p +
        " ping >/dev/null;" + " sleep 0.3; kill -INT $TD; wait $TD || true;" +
        " kill $RS; wait $RS || true";
    std::ofstream(dir_ / "run.sh") << script;
    int rc = std::system(("unshare --net sh " + d + "/run.sh >" + d + "/run.log 2>&1").c_str());
    if (rc != 0 || !fs::exists(dir_ / "cap.pcap")) {
      skip_ = "recording failed: " + run("cat " + d + "/run.log " + d + "/tcpdump.log");
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }
  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
  }

  struct Outcome {
    std::vector<ConnectionState> events;
    int32_t maxAsync = 0;
    size_t trackedAtEnd = 0;  // connections still in the table when the recording ends
  };

  Outcome feed(CapSyncMode mode, uint32_t maxConn, Seen& seen) {
    Executor exec(Executor::Options{.workers = 2});
    bm::Chan<ConnectionState> events(4096);
    SnifferOptions o;
    o.device = "BMtestDEV";
    o.bindings = parseBindings({"127.0.0.1:" + std::to_string(kPort)}).value();
    o.maxConn = maxConn;
    o.syncMode = mode;
    o.ConnectionEvent = &events;
    std::thread::id me = std::this_thread::get_id();
    o.handlerFactory = [&seen, me] { return std::make_unique<RespHandler>(seen, me); };
    o.executor = &exec;
    auto s = TcpConnectionSniffer::New(std::move(o)).value();
    pcap::PcapOpen h = pcap::Pcap::OpenOffline((dir_ / "cap.pcap").string());
    EXPECT_TRUE(h.err.has_value());
    Outcome out;
    h.pcap->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
      s->dispatchPacket(p);
      out.maxAsync = std::max(out.maxAsync, s->activeAsyncConns.load());
      return false;
    });
    out.trackedAtEnd = s->connTracked();
    s->closeAll();
    exec.waitIdle();
    while (auto e = events.tryRecv()) {
      out.events.push_back(*e);
    }
    return out;
  }

  static int tsharkCount(const std::string& filter, const std::string& fields) {
    std::string cmd = "tshark -r " + (dir_ / "cap.pcap").string() + " -Y '" + filter + "'" +
                      fields + " 2>/dev/null | sort -u | wc -l";
    return std::atoi(run(cmd).c_str());
  }

  static inline std::string skip_;
  static inline fs::path dir_;
};

int count(const std::vector<ConnectionState>& ev, ConnectionState s) {
  return static_cast<int>(std::count(ev.begin(), ev.end(), s));
}

TEST_F(RealTraffic, LargeSetIsOneMessageAndGoesAsyncInAuto) {
  Seen seen;
  Outcome o = feed(CapSyncMode::kAuto, 100, seen);
  const size_t set_len = std::string("*3\r\n$3\r\nset\r\n$1\r\nk\r\n$20000\r\n\r\n").size() + 20000;
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(std::count(seen.requests.begin(), seen.requests.end(), set_len), 1);
  EXPECT_TRUE(seen.offThread);
  EXPECT_GE(o.maxAsync, 1);
  // The value really spans segments in the recording.
  EXPECT_GT(tsharkCount("tcp.dstport==" + std::to_string(kPort) + " && tcp.len>0",
                        " -T fields -e frame.number"),
            14);
}

TEST_F(RealTraffic, OpenAndCloseEventsMatchTshark) {
  for (CapSyncMode mode : {CapSyncMode::kSync, CapSyncMode::kAsync}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Seen seen;
    Outcome o = feed(mode, 100, seen);
    int syns = tsharkCount("tcp.flags.syn==1 && tcp.flags.ack==0", " -T fields -e tcp.stream");
    int fin_streams = tsharkCount("tcp.flags.fin==1", " -T fields -e tcp.stream");
    EXPECT_GE(syns, 8);  // warm-up ping(s), info, set, get, three blpop, ping
    EXPECT_EQ(count(o.events, ConnectionState::ConnOpenSyn), syns);
    EXPECT_EQ(count(o.events, ConnectionState::ConnCloseFin), fin_streams);
    EXPECT_EQ(count(o.events, ConnectionState::ConnCloseLru), 0);
  }
}

TEST_F(RealTraffic, EvictionWithTwoSlotsAndThreeClients) {
  Seen seen;
  Outcome o = feed(CapSyncMode::kSync, 2, seen);
  EXPECT_GE(count(o.events, ConnectionState::ConnCloseLru), 1);
  // Every connection that was opened was closed once, by FIN or by eviction, or is still tracked
  // when the recording ends (how the three clients interleave with the evictions varies by run).
  int opens = count(o.events, ConnectionState::ConnOpenSyn) +
              count(o.events, ConnectionState::ConnOpenNoSyn);
  int closes = count(o.events, ConnectionState::ConnCloseFin) +
               count(o.events, ConnectionState::ConnCloseRst) +
               count(o.events, ConnectionState::ConnCloseLru);
  EXPECT_EQ(opens, closes + static_cast<int>(o.trackedAtEnd));
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer
