// Real traffic: a redis-server in a private network namespace whose loopback has MTU 1500 and no
// segmentation offload (so a 20000-byte value spans segments), driven by redis-cli while tcpdump
// records the run. Every check runs over two capture paths: the run's recording fed through
// libpcap's file path, and a live capture of the namespace's lo by our own binding during the run.
// tshark counts the run's recording independently for both. Needs root, redis-server, redis-cli,
// tcpdump, tshark and ip.
//
// Ordering: the whole suite runs on one CPU (the children inherit it), so every loopback packet
// passes one receive queue and both captures see them in the order they were sent; a UDP marker
// sent after the traffic then proves that a capture holds the whole run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/capture/verb_counter.h"
#include "agents/proto/tcp/sniffer/dispatch.h"
#include "agents/proto/tcp/sniffer/testkit/netns_rig.h"
#include "agents/proto/tcp/sniffer/testkit/test_rig.h"

namespace bm::proto::tcp::sniffer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Child;
using testkit::PrivateNetns;

constexpr int kPort = 6391;       // the server's port inside the namespace
constexpr int kProbePort = 9;     // UDP markers for the captures, never seen by the sniffer
constexpr int kSetBytes = 20000;  // the large value

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls a condition that depends on other processes, with a deadline against hangs.
template <typename F>
bool waitFor(F cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether the bytes form whole RESP arrays of bulk strings (what redis-cli sends).
bool completeResp(const std::string& s) {
  std::vector<std::string> verbs;
  return !s.empty() && capture::testkit::respVerbs(s, verbs);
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

// One sniffer on the server's binding with an executor of its own. At the end its connections
// are closed and their tasks drained before anything is destroyed.
struct Sniffing {
  Sniffing(CapSyncMode mode, uint32_t maxConn, Seen& seen)
      : exec(Executor::Options{.workers = 2}), events(4096) {
    SnifferOptions o;
    o.device = "BMtestDEV";
    o.bindings = parseBindings({"127.0.0.1:" + std::to_string(kPort)}).value();
    o.maxConn = maxConn;
    o.syncMode = mode;
    o.ConnectionEvent = &events;
    // The factory runs on the capture thread: the handler learns which thread that is.
    o.handlerFactory = [&seen] {
      return std::make_unique<RespHandler>(seen, std::this_thread::get_id());
    };
    o.executor = &exec;
    sniffer = TcpConnectionSniffer::New(std::move(o)).value();
  }
  ~Sniffing() { finish(); }
  void finish() {
    if (!finished_) {
      finished_ = true;
      sniffer->closeAll();
      exec.waitIdle();
    }
  }

  Executor exec;
  bm::Chan<ConnectionState> events;
  std::unique_ptr<TcpConnectionSniffer> sniffer;

 private:
  bool finished_ = false;
};

// The live capture loop on a thread of its own; stopping breaks it from the calling thread.
class LiveLoop {
 public:
  LiveLoop(pcap::Pcap& h, pcap::Pcap::LoopCallback cb)
      : h_(h), thread_([this, cb = std::move(cb)]() mutable {
          try {
            h_.LoopWithCallbackAllocless(0, std::move(cb));
          } catch (const std::exception& e) {
            ADD_FAILURE() << "capture loop: " << e.what();
          }
          ended_ = true;
        }) {}
  LiveLoop(const LiveLoop&) = delete;
  LiveLoop& operator=(const LiveLoop&) = delete;
  ~LiveLoop() { stop(); }

  void stop() {
    if (!thread_.joinable()) {
      return;
    }
    // Asked again until the loop reports its end, with a deadline against a loop that ignores it.
    bool ended = waitFor(
        [&] {
          h_.BreakLoop();
          return ended_.load();
        },
        20s);
    EXPECT_TRUE(ended) << "BreakLoop did not end the live capture loop";
    thread_.join();
  }

 private:
  pcap::Pcap& h_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// What tshark finds in a recording.
struct TsharkView {
  int frames = 0;              // TCP frames
  int synStreams = 0;          // streams with a client SYN (no ACK)
  int finStreams = 0;          // streams with a FIN from either side
  int clientDataSegments = 0;  // client segments with payload
};

TsharkView tshark(const PrivateNetns& ns, const fs::path& recording) {
  std::string out = ns.output("tshark -r " + recording.string() +
                              " -Y tcp -T fields -e tcp.stream -e tcp.flags.syn"
                              " -e tcp.flags.ack -e tcp.flags.fin -e tcp.dstport -e tcp.len");
  auto on = [](const std::string& f) { return f == "1" || f == "True"; };
  TsharkView v;
  std::set<std::string> syn;
  std::set<std::string> fin;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string stream, s, a, f, dport, len;
    if (!(fields >> stream >> s >> a >> f >> dport >> len)) {
      continue;
    }
    v.frames++;
    if (on(s) && !on(a)) {
      syn.insert(stream);
    }
    if (on(f)) {
      fin.insert(stream);
    }
    if (dport == std::to_string(kPort) && len != "0") {
      v.clientDataSegments++;
    }
  }
  v.synStreams = static_cast<int>(syn.size());
  v.finStreams = static_cast<int>(fin.size());
  return v;
}

enum class Source { kFile, kLive };

const char* sourceText(Source s) { return s == Source::kFile ? "File" : "Live"; }
std::string sourceName(const ::testing::TestParamInfo<Source>& info) {
  return sourceText(info.param);
}
void PrintTo(Source s, std::ostream* os) { *os << sourceText(s); }

struct Outcome {
  std::vector<ConnectionState> events;
  int32_t maxAsync = 0;
  size_t trackedAtEnd = 0;  // connections still in the table when the capture ends
  TsharkView tshark;
};

class RealTraffic : public ::testing::TestWithParam<Source> {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    for (const char* t : {"redis-server", "redis-cli", "tcpdump", "tshark", "ip", "sh"}) {
      if (!have(t)) {
        skip_ = std::string("needs ") + t;
        return;
      }
    }
    auto ns = PrivateNetns::create();
    if (!ns) {
      skip_ = "cannot make a network namespace: " + ns.error().text();
      return;
    }
    ns_.emplace(std::move(*ns));
    dir_ = fs::temp_directory_path() / ("bm_sniffer_real_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // One CPU for this thread and whatever it starts from now on (see the top of the file): the
    // one it runs on, so that suites running side by side spread over the CPUs.
    if (sched_getaffinity(0, sizeof saved_cpus_, &saved_cpus_) == 0) {
      int cpu = sched_getcpu();
      if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &saved_cpus_)) {
        cpu = 0;
        while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &saved_cpus_)) {
          cpu++;
        }
      }
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    std::ofstream(dir_ / "value") << std::string(kSetBytes, 'v');
    const std::string d = dir_.string();
    const std::string p = std::to_string(kPort);
    if (ns_->output("ip link set lo up && ip link set lo mtu 1500 && echo ok") != "ok\n") {
      setup_error_ = "cannot set up lo in the namespace";
      return;
    }
    // Older kernels refuse these; the large-value check shows whether the value still spans
    // segments.
    ns_->output("ip link set lo gso_max_segs 1 gso_max_size 1500");

    auto rs = Child::spawn(*ns_,
                           {"redis-server", "--port", p, "--bind", "127.0.0.1", "--unixsocket",
                            d + "/redis.sock", "--save", "", "--appendonly", "no", "--dir", d},
                           d + "/redis.log");
    if (!rs) {
      setup_error_ = rs.error().text();
      return;
    }
    redis_.emplace(std::move(*rs));
    // The server is the one we started, asked over its unix socket (no TCP before the captures).
    const std::string ours = "process_id:" + std::to_string(redis_->pid());
    if (!waitFor(
            [&] {
              std::string info = redisInfo("server");
              return info.find(ours) != std::string::npos &&
                     info.find("tcp_port:" + p) != std::string::npos;
            },
            20s)) {
      setup_error_ = "redis-server did not come up: " + slurp(dir_ / "redis.log");
      return;
    }

    auto probe = ns_->run([]() -> Result<UniqueFd> {
      auto fd = socketCloexec(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      if (!fd) {
        return fd;
      }
      sockaddr_in a = probeAddr();
      if (bind(fd->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return bm::Err("bind: " + errnoText(errno));
      }
      return fd;
    });
    if (!probe) {
      setup_error_ = probe.error().text();
      return;
    }
    probe_ = std::move(*probe);

    // The traffic of one run. The TCP port leads to our server too; the three blocking clients
    // overlap for a second, which is what eviction with two slots needs.
    std::ofstream(dir_ / "clients.sh")
        << "set -e\n"
        << "cli() { redis-cli -p " << p << " \"$@\"; }\n"
        << "cli info server | grep -q '" << ours << "'\n"
        << "cli -x set k <" << d << "/value >/dev/null\n"
        << "cli get k >/dev/null\n"
        << "P=; for i in 1 2 3; do cli blpop nokey 1 >/dev/null & P=\"$P $!\"; done\n"
        << "for x in $P; do wait $x; done\n"
        << "cli ping >/dev/null\n";
  }

  static void TearDownTestSuite() {
    redis_.reset();
    probe_.reset();
    ns_.reset();
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
    if (pinned_) {
      sched_setaffinity(0, sizeof saved_cpus_, &saved_cpus_);
    }
  }

  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
    if (!setup_error_.empty()) {
      GTEST_FAIL() << setup_error_;
    }
  }

  static sockaddr_in probeAddr() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kProbePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // Sends a marker datagram to the probe socket itself and drains what it holds.
  static void probe(const std::string& text) {
    sockaddr_in a = probeAddr();
    sendto(probe_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&a),
           sizeof a);
    char buf[256];
    while (recv(probe_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

  static std::string redisInfo(const std::string& section) {
    return ns_->output("redis-cli -s " + (dir_ / "redis.sock").string() + " info " + section);
  }
  static int connectedClients() {
    std::string info = redisInfo("clients");
    size_t at = info.find("connected_clients:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 18);
  }

  // The live handle on the namespace's lo, opened on a thread inside it.
  static Result<std::unique_ptr<pcap::Pcap>> openLo() {
    return ns_->run([]() -> Result<std::unique_ptr<pcap::Pcap>> {
      auto [p, err] = pcap::Pcap::Create("lo");
      if (!err) {
        return tl::unexpected(err.error());
      }
      for (bm::Status st : {p->SetSnaplen(262144), p->SetBufferSize(16 << 20), p->SetTimeout(10),
                            p->SetPromisc(0), p->Activate()}) {
        if (!st) {
          return tl::unexpected(st.error());
        }
      }
      if (auto n = p->Setfilter("tcp port " + std::to_string(kPort)); !n) {
        return tl::unexpected(n.error());
      }
      return std::move(p);
    });
  }

  // One run of the traffic recorded by tcpdump, captured by the sniffer in the given mode and
  // table size from the test's source.
  void run(CapSyncMode mode, uint32_t maxConn, Seen& seen, Outcome& out) {
    const int n = ++runs_;
    const fs::path cap = dir_ / ("cap" + std::to_string(n) + ".pcap");
    const fs::path tdlog = dir_ / ("tcpdump" + std::to_string(n) + ".log");
    const fs::path clog = dir_ / ("clients" + std::to_string(n) + ".log");

    Sniffing sn(mode, maxConn, seen);
    auto dispatch = [&](TcpPacket& p) {
      sn.sniffer->dispatchPacket(p);
      out.maxAsync = std::max(out.maxAsync, sn.sniffer->activeAsyncConns());
      return false;
    };

    std::unique_ptr<pcap::Pcap> live;
    std::optional<LiveLoop> loop;
    if (GetParam() == Source::kLive) {
      // Ready once Setfilter returns: the traffic comes afterwards.
      auto h = openLo();
      ASSERT_TRUE(h) << h.error().text();
      live = std::move(*h);
      loop.emplace(*live, dispatch);
    }
    auto td = Child::spawn(
        *ns_,
        {"tcpdump", "-i", "lo", "-n", "-U", "-w", cap.string(),
         "tcp port " + std::to_string(kPort) + " or udp port " + std::to_string(kProbePort)},
        tdlog.string());
    ASSERT_TRUE(td) << td.error().text();
    // "listening" comes before tcpdump records packets: probe until one is in the file.
    ASSERT_TRUE(waitFor(
        [&] {
          probe("bm-ready");
          std::error_code ec;
          return fs::file_size(cap, ec) > 24 && !ec;
        },
        30s))
        << slurp(tdlog);

    auto clients = Child::spawn(*ns_, {"sh", (dir_ / "clients.sh").string()}, clog.string());
    ASSERT_TRUE(clients) << clients.error().text();
    std::optional<int> status = clients->wait(60s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp(clog);
    // The server has closed every TCP connection: the unix-socket client asking is all that is
    // left.
    ASSERT_TRUE(waitFor([&] { return connectedClients() == 1; }, 20s));
    // Once a marker is recorded, every packet sent before it is too; the second marker covers
    // the acknowledgments the kernel made while the packets before the first one went through.
    for (const char* m : {"bm-end-1-", "bm-end-2-"}) {
      std::string marker = m + std::to_string(n);
      ASSERT_TRUE(waitFor(
          [&] {
            probe(marker);
            return slurp(cap).find(marker) != std::string::npos;
          },
          30s))
          << "tcpdump did not record " << marker;
    }
    td->signal(SIGINT);
    ASSERT_TRUE(td->wait(30s)) << "tcpdump did not stop";
    out.tshark = tshark(*ns_, cap);
    ASSERT_GT(out.tshark.frames, 0);

    if (live) {
      // The live capture holds the run once it has as many frames as tcpdump recorded.
      ASSERT_TRUE(waitFor(
          [&] { return live->captured() >= static_cast<uint32_t>(out.tshark.frames); }, 30s))
          << "live capture has " << live->captured() << " of " << out.tshark.frames << " frames";
      loop->stop();
      // Statistics of the namespace's device: asked from inside it.
      auto st = ns_->run([&] { return live->Getstats(); });
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(st->Captured, static_cast<uint32_t>(out.tshark.frames));
      EXPECT_EQ(st->Dropped, 0u);
      EXPECT_EQ(st->IfDropped, 0u);
      EXPECT_TRUE(st->DecodeErr.empty());
      live->Close();
    } else {
      auto h = pcap::Pcap::OpenOffline(cap.string());
      ASSERT_TRUE(h.err) << h.err.error().text();
      h.pcap->LoopWithCallbackAllocless(0, dispatch);
    }
    out.trackedAtEnd = sn.sniffer->connTracked();
    sn.finish();
    while (auto e = sn.events.tryRecv()) {
      out.events.push_back(*e);
    }
  }

  static inline std::string skip_;
  static inline std::string setup_error_;
  static inline fs::path dir_;
  static inline std::optional<PrivateNetns> ns_;
  static inline std::optional<Child> redis_;
  static inline UniqueFd probe_;
  static inline cpu_set_t saved_cpus_;
  static inline bool pinned_ = false;
  static inline int runs_ = 0;
};

int count(const std::vector<ConnectionState>& ev, ConnectionState s) {
  return static_cast<int>(std::count(ev.begin(), ev.end(), s));
}

TEST_P(RealTraffic, LargeSetIsOneMessageAndGoesAsyncInAuto) {
  Seen seen;
  Outcome o;
  ASSERT_NO_FATAL_FAILURE(run(CapSyncMode::kAuto, 100, seen, o));
  const size_t set_len =
      std::string("*3\r\n$3\r\nset\r\n$1\r\nk\r\n$20000\r\n\r\n").size() + kSetBytes;
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(std::count(seen.requests.begin(), seen.requests.end(), set_len), 1);
  EXPECT_TRUE(seen.offThread);
  EXPECT_GE(o.maxAsync, 1);
  // The value really spans segments in the run.
  EXPECT_GT(o.tshark.clientDataSegments, kSetBytes / 1500);
}

TEST_P(RealTraffic, OpenAndCloseEventsMatchTshark) {
  for (CapSyncMode mode : {CapSyncMode::kSync, CapSyncMode::kAsync}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Seen seen;
    Outcome o;
    ASSERT_NO_FATAL_FAILURE(run(mode, 100, seen, o));
    EXPECT_GE(o.tshark.synStreams, 7);  // info, set, get, three blpop, ping
    EXPECT_EQ(count(o.events, ConnectionState::ConnOpenSyn), o.tshark.synStreams);
    EXPECT_EQ(count(o.events, ConnectionState::ConnCloseFin), o.tshark.finStreams);
    EXPECT_EQ(count(o.events, ConnectionState::ConnCloseLru), 0);
  }
}

TEST_P(RealTraffic, EvictionWithTwoSlotsAndThreeClients) {
  Seen seen;
  Outcome o;
  ASSERT_NO_FATAL_FAILURE(run(CapSyncMode::kSync, 2, seen, o));
  std::string seq;
  for (ConnectionState e : o.events) {
    seq += std::string(testkit::eventName(e)) + " ";
  }
  SCOPED_TRACE(seq);
  EXPECT_GE(count(o.events, ConnectionState::ConnCloseLru), 1);
  // An eviction makes room for the connection that comes next, and the table never holds more
  // than two: every prefix of the events has at most two more opens than closes.
  int live = 0;
  for (size_t i = 0; i < o.events.size(); i++) {
    ConnectionState e = o.events[i];
    if (e == ConnectionState::ConnOpenSyn || e == ConnectionState::ConnOpenNoSyn) {
      live++;
    } else if (e == ConnectionState::ConnCloseFin || e == ConnectionState::ConnCloseRst ||
               e == ConnectionState::ConnCloseLru) {
      live--;
    }
    EXPECT_LE(live, 2) << "after event " << i;
    EXPECT_GE(live, 0) << "after event " << i;
    if (e == ConnectionState::ConnCloseLru) {
      ASSERT_LT(i + 1, o.events.size());
      EXPECT_TRUE(o.events[i + 1] == ConnectionState::ConnOpenSyn ||
                  o.events[i + 1] == ConnectionState::ConnOpenNoSyn)
          << "event " << i + 1;
    }
  }
  // Every connection that was opened was closed once, by FIN or by eviction, or is still tracked
  // when the capture ends (how the three clients interleave with the evictions varies by run).
  EXPECT_EQ(live, static_cast<int>(o.trackedAtEnd));
}

INSTANTIATE_TEST_SUITE_P(Sniffer, RealTraffic, ::testing::Values(Source::kFile, Source::kLive),
                         sourceName);

}  // namespace
}  // namespace bm::proto::tcp::sniffer
