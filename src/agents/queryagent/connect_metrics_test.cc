// The link to the metrics agent on real Unix sockets in a temp dir, with Go's encoding/gob on the
// other end (bin/gobpeer, built by the gobpeer_build fixture).
#include "agents/queryagent/connect_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/common/connector_test_checkin.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/test_kit.h"

namespace bm::queryagent {
namespace {

using common::QuerySample;
using common::QuerySampleChan;
using common::TestCheckin;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kPeer = BM_GOBPEER;

// Every log line of the process from the first call on, passed on to standard error as well.
testkit::LogLines& logs() {
  static auto* capture = [] {
    auto c = std::make_shared<testkit::LogLines>(STDERR_FILENO);
    log::UseDestination(c);
    return new std::shared_ptr<testkit::LogLines>(c);
  }();
  return **capture;
}

// The Go peer, listening on (or dialing) a path, its output kept in a file.
class Peer {
 public:
  Peer(const testkit::TempDir& dir, std::vector<std::string> args, const std::string& tag = "peer")
      : out_(dir.file(tag + ".out")) {
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = testkit::spawn(args, dir.file(tag + ".err"), fd);
    ::close(fd);
  }
  ~Peer() { stop(); }
  void stop() {
    testkit::stopChild(pid_, SIGKILL);
    pid_ = 0;
  }
  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::string text = testkit::slurp(out_);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(Json::parse(text.substr(start, end - start)));
    }
    return out;
  }
  // The samples the peer decoded, with the connection each came on.
  std::vector<std::pair<int, std::string>> samples() const {
    std::vector<std::pair<int, std::string>> out;
    for (const Json& j : lines()) {
      if (j.contains("sample")) {
        out.emplace_back(j["conn"].get<int>(), j["sample"]["SampleError"].get<std::string>());
      }
    }
    return out;
  }
  int accepted() const {
    int n = 0;
    for (const Json& j : lines()) {
      n += j.contains("accepted") ? 1 : 0;
    }
    return n;
  }
  bool listening() const {
    for (const Json& j : lines()) {
      if (j.contains("listening")) {
        return true;
      }
    }
    return false;
  }

 private:
  std::string out_;
  pid_t pid_ = 0;
};

std::vector<std::string> listenArgs(const std::string& path, std::vector<std::string> more = {}) {
  std::vector<std::string> args{kPeer, "listen", path};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

common::QuerySamplePtr sample(const std::string& tag, size_t text = 20) {
  auto s = std::make_shared<QuerySample>();
  s->Query = 7;
  s->SampleError = tag;  // tells the samples apart in the peer's output
  s->Text.assign(text, 'q');
  return s;
}

// One ConnectToMetrics running on its own thread, as the frame runs it.
struct Link {
  Link(const testkit::TempDir& dir, bool with_samples,
       std::shared_ptr<Chan<common::MetricAgentData>> vars = nullptr) {
    opts.run_dir = dir.path();
    opts.host_id = 42;
    opts.connector.retry_pause = 20ms;
    if (with_samples) {
      samples = std::make_shared<QuerySampleChan>(common::kSamplesQueueCapacity);
    }
    std::string sub = dir.file("bm-redis-metrics_42");
    ::mkdir(sub.c_str(), 0755);
    thread =
        std::thread([this, vars] { ConnectToMetrics(samples, quit, opts, vars, slot, checkin); });
  }
  ~Link() {
    slot.close();
    if (samples) {
      samples->close();
    }
    thread.join();
  }
  std::string path() const { return metricsSocketPath(opts); }
  bool quitSignalled(std::chrono::milliseconds within) {
    return quit->recvUntil(std::chrono::steady_clock::now() + within).has_value();
  }

  MetricsLinkOptions opts;
  std::shared_ptr<QuerySampleChan> samples;
  std::shared_ptr<Chan<bool>> quit = std::make_shared<Chan<bool>>(1);
  ExitRequestSlot slot;
  std::shared_ptr<TestCheckin> checkin = std::make_shared<TestCheckin>();
  std::thread thread;
};

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds d = 10s) {
  return testkit::waitFor(cond, d, 5ms);
}

TEST(ConnectToMetrics, SocketPathUnderTheRunDir) {
  MetricsLinkOptions o;
  o.host_id = 1234;
  EXPECT_EQ(metricsSocketPath(o), "/var/run/brindlemoor/bm-redis-metrics_1234/ipc");
  o.run_dir = "/tmp/x/";
  o.metrics_agent_name = "m";
  EXPECT_EQ(metricsSocketPath(o), "/tmp/x/m_1234/ipc");
}

TEST(ConnectToMetrics, StartedBeforeThePeerThenSamplesFlowUntilSamplesClose) {
  (void)logs();
  testkit::TempDir dir("ipc_link");
  Link link(dir, true);
  ASSERT_TRUE(eventually([&] { return link.checkin->status("connectToMetrics") == "Error"; }));
  Peer peer(dir, listenArgs(link.path()));
  ASSERT_TRUE(eventually([&] { return link.checkin->status("connectToMetrics") == "OK"; }));
  ASSERT_TRUE(eventually([&] { return link.checkin->status("forwardSamples") == "Warn"; }));
  EXPECT_TRUE(eventually([&] { return link.checkin->status("collectServerVars") == "Warn"; }));
  ASSERT_TRUE(link.samples->send(sample("one")));
  ASSERT_TRUE(eventually([&] { return peer.samples().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return link.checkin->status("forwardSamples") == "OK"; }));
  // Closing the samples queue stops the whole link while collectServerVars still reads.
  link.samples->close();
  EXPECT_TRUE(link.quitSignalled(10s));
  EXPECT_EQ(link.checkin->status("forwardSamples"), "ExitedOK");
  EXPECT_EQ(link.checkin->status("collectServerVars"), "Exited");
  // The body marks its item after the exit completion closed.
  EXPECT_TRUE(eventually([&] { return link.checkin->status("connectToMetrics") == "ExitedOK"; }));
}

TEST(ConnectToMetrics, ReconnectsAtOnceWithTheDefinitionsAgain) {
  (void)logs();
  testkit::TempDir dir("ipc_link");
  Link link(dir, true);
  // A peer that closes each connection after one record; its fresh decoder on each new
  // connection reads the next sample only if the definitions came again.
  Peer peer(dir, listenArgs(link.path(), {"-close-after", "1"}));
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    // A sample written while the peer closes is lost, as it would be with any peer: send each one
    // once its connection is up (a connection is made only after the last one's conversations
    // ended, so the sample goes out on it).
    ASSERT_TRUE(eventually([&] { return peer.accepted() == i + 1; })) << "round " << i;
    ASSERT_TRUE(link.samples->send(sample(std::to_string(i))));
    ASSERT_TRUE(eventually([&] { return static_cast<int>(peer.samples().size()) == i + 1; }))
        << "round " << i;
  }
  auto got = peer.samples();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(got[i].first, i + 1);
    EXPECT_EQ(got[i].second, std::to_string(i));
  }
  EXPECT_TRUE(logs().has("error reading server vars:"));
}

TEST(ConnectToMetrics, ServerVariablesAreReadAndTypeZeroIgnored) {
  (void)logs();
  testkit::TempDir dir("ipc_link");
  auto vars = std::make_shared<Chan<common::MetricAgentData>>(10);
  Link link(dir, false, vars);
  std::string script = dir.write("script",
                                 "{\"Type\":0,\"Name\":\"ignored\"}\n"
                                 "{\"Type\":1,\"Name\":\"maxclients\",\"Value\":\"10000\"}\n");
  Peer peer(dir, listenArgs(link.path(), {"-script", script}));
  auto got = vars->recvUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (common::MetricAgentData{1, "maxclients", "10000"}));
  EXPECT_EQ(vars->size(), 0u);
  EXPECT_TRUE(eventually([&] { return link.checkin->status("collectServerVars") == "OK"; }));
  // Only the exit request stops a link without samples.
  EXPECT_FALSE(link.quitSignalled(50ms));
  link.slot.close();
  EXPECT_TRUE(link.quitSignalled(10s));
}

TEST(ConnectToMetrics, BadRecordsMakeItReconnect) {
  (void)logs();
  struct Case {
    std::string name;
    std::string script;
  } cases[] = {
      {"Type 300",
       "{\"hex\":\"39ff810301010f4d657472696341676"
       "56e744461746101ff820001030104547970650106000104"
       "4e616d65010c00010556616c7565010c000000\"}\n"
       "{\"hex\":\"06ff8201fe012c00\"}\n"},
      {"garbage", "{\"hex\":\"0512345678ff\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("ipc_link");
    Link link(dir, true);
    std::string script = dir.write("script", c.script);
    Peer peer(dir, listenArgs(link.path(), {"-script", script}));
    EXPECT_TRUE(eventually([&] { return peer.accepted() >= 2; }));
    EXPECT_TRUE(link.checkin->everWas("collectServerVars", "Error"));
  }
  EXPECT_TRUE(logs().has("error reading server vars:"));
}

TEST(ConnectToMetrics, ExitRequestStopsALinkWhosePeerNeverReads) {
  (void)logs();
  testkit::TempDir dir("ipc_link");
  Link link(dir, true);
  Peer peer(dir, listenArgs(link.path(), {"-no-read"}));
  ASSERT_TRUE(eventually([&] { return link.checkin->status("forwardSamples") == "Warn"; }));
  // Far more than the socket buffer holds: the forwarder ends up blocked in a write.
  for (int i = 0; i < 90; ++i) {
    ASSERT_TRUE(link.samples->send(sample(std::to_string(i), 16 * 1024)));
  }
  ASSERT_TRUE(eventually(
      [&] { return link.checkin->status("forwardSamples") == "OK" && link.samples->size() > 0; }));
  link.slot.close();
  // Well inside the 5 s write time-out: the shutdown woke the blocked write.
  EXPECT_TRUE(link.quitSignalled(4s));
}

TEST(ConnectToMetrics, ExitRequestStopsALinkWhoseListenerBacklogIsFull) {
  (void)logs();
  testkit::TempDir dir("ipc_link");
  Link link(dir, true);
  // A listener that never accepts, its backlog filled by one connection of ours.
  std::string path = link.path();
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(ln, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));  // may be refused
    fillers.push_back(fd);
  }
  std::this_thread::yield();
  link.slot.close();
  EXPECT_TRUE(link.quitSignalled(4s));
  for (int fd : fillers) {
    ::close(fd);
  }
  ::close(ln);
}

TEST(ConnectToMetrics, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0 || !testkit::haveProgram("setpriv")) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  (void)logs();
  testkit::TempDir dir("ipc_link");
  Link link(dir, true);
  std::string sub = dir.file("bm-redis-metrics_42");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
  std::vector<std::string> args{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const auto& a : listenArgs(link.path())) {
    args.push_back(a);
  }
  Peer peer(dir, args);
  ASSERT_TRUE(eventually([&] { return peer.listening(); }));
  ASSERT_TRUE(eventually([&] { return peer.accepted() >= 2; }));  // refused, and retried
  EXPECT_EQ(link.checkin->status("connectToMetrics"), "Error");
  EXPECT_EQ(link.checkin->status("forwardSamples"), "");
  EXPECT_TRUE(logs().has("refusing metrics agent socket " + link.path() +
                         ": peer uid 65534 is "
                         "neither root nor uid 0"));
  // The same peer as root is accepted.
  peer.stop();
  ::unlink(link.path().c_str());
  Peer root_peer(dir, listenArgs(link.path()), "root");
  EXPECT_TRUE(eventually([&] { return link.checkin->status("connectToMetrics") == "OK"; }));
}

}  // namespace
}  // namespace bm::queryagent
