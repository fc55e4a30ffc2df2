// The link to the metrics agent on real Unix sockets in a temp dir, with Go's encoding/gob on the
// other end (bin/gobpeer, built by the gobpeer_build fixture).
#include "agents/queryagent/connect_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/common/connector_test_checkin.h"
#include "core/base/panic.h"
#include "core/polytick/tick_clock.h"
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

// One ConnectToMetrics running on its own thread, as the frame runs it. With a clock, every
// pause keeps the agent's own lengths and waits for the test to step that clock.
struct Link {
  Link(const testkit::TempDir& dir, bool with_samples,
       std::shared_ptr<Chan<common::MetricAgentData>> vars = nullptr,
       polytick::ManualTickClock* clock = nullptr) {
    opts.run_dir = dir.path();
    opts.host_id = 42;
    opts.connector.retry_pause = clock != nullptr ? 250ms : 20ms;
    opts.connector.clock = clock;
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

// A listener on a socket path that stops reading every connection at once, a peer Go's own
// encoding/gob would never be.
class DeafPeer {
 public:
  explicit DeafPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          return;  // shut down
        }
        ::shutdown(c, SHUT_RD);  // a writer to it gets "broken pipe"
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
        ++answered_;
      }
    });
  }
  ~DeafPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : conns_) {
      ::close(c);
    }
  }
  bool ok() const { return ok_; }
  int answered() {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  int answered_ = 0;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A stepped clock for a link. The link's completion is signalled once its conversations have
// ended, while the connector's own thread may still be leaving a pause of the clock; so a test's
// clock lives as long as the process (held from a global, never destroyed).
polytick::ManualTickClock& lastingClock() {
  static auto* clocks = new std::deque<polytick::ManualTickClock>;  // addresses never move
  return clocks->emplace_back();
}

// Steps `clock` by `step` each time the connector sleeps, `n` times.
void stepSleeps(polytick::ManualTickClock& clock, int n, Duration step = 250 * kMillisecond) {
  for (int i = 0; i < n; ++i) {
    clock.waitIdle(1);
    clock.advance(step);
  }
}

// A peer that answers every connection with bytes that are no record stream: each conversation
// fails as soon as the connection is made. The connector waits longer and longer before the next
// dial, so a minute holds a few attempts and one or two warning lines; samples flow again once a
// real peer listens, and a connection that lived is made again at once when that peer restarts.
TEST(ConnectToMetrics, AGarbagePeerIsDialedAFewTimesAMinute) {
  (void)logs();
  logs().clear();
  testkit::TempDir dir("ipc_link");
  polytick::ManualTickClock& clock = lastingClock();
  std::string path = dir.file("bm-redis-metrics_42/ipc");
  ASSERT_EQ(::mkdir(dir.file("bm-redis-metrics_42").c_str(), 0755), 0);
  std::string script = dir.write("garbage", "{\"hex\":\"0512345678ff\"}\n");
  auto garbage = std::make_unique<Peer>(dir, listenArgs(path, {"-script", script}), "garbage");
  ASSERT_TRUE(eventually([&] { return garbage->listening(); }));
  Link link(dir, true, nullptr, &clock);
  // The first connection at once, with no step of the clock, and its warning at once.
  ASSERT_TRUE(eventually([&] { return garbage->accepted() == 1; }));
  ASSERT_TRUE(logs().waitFor("error reading server vars:", 1, 10s));
  // Until the clock moves, nothing more: no second attempt, no second line.
  ASSERT_FALSE(eventually([&] { return garbage->accepted() > 1; }, 300ms));
  ASSERT_FALSE(logs().waitFor("error reading server vars:", 2, 300ms));
  struct Minute {
    int attempts;
    int lines;
  };
  std::vector<Minute> minutes;
  // Attempts as the connector counts them: each connection made marks its item "OK" before the
  // conversations start, so the count is settled whenever the connector sleeps.
  auto connections = [&] {
    auto h = link.checkin->history("connectToMetrics");
    return static_cast<int>(std::count(h.begin(), h.end(), "OK"));
  };
  for (int m = 0; m < 2; ++m) {
    const int accepted0 = connections();
    const int lines0 = logs().count("error reading server vars:");
    stepSleeps(clock, 240);  // one minute in steps of the shortest pause
    clock.waitIdle(1);
    minutes.push_back(
        {connections() - accepted0, logs().count("error reading server vars:") - lines0});
  }
  // Pauses of 250 ms, 500 ms, 1 s, 2 s, 4 s, then 5 s: after the attempt at 0 s, 15 more in the
  // first minute, then 12 a minute. One line a minute, the next one standing for the 16
  // failures since the first.
  EXPECT_EQ(minutes[0].attempts, 15);
  EXPECT_EQ(minutes[1].attempts, 12);
  EXPECT_TRUE(eventually([&] { return garbage->accepted() == connections(); }));
  EXPECT_EQ(minutes[0].lines, 0);
  EXPECT_EQ(minutes[1].lines, 1);
  EXPECT_EQ(logs().count("(16 failures since the last warning)"), 1) << logs().joined();
  EXPECT_EQ(link.checkin->status("connectToMetrics"), "OK");

  // A real peer in its place: samples flow, within the longest pause.
  garbage.reset();
  ::unlink(path.c_str());
  auto real = std::make_unique<Peer>(dir, listenArgs(path));
  ASSERT_TRUE(eventually([&] { return real->listening(); }));
  ASSERT_TRUE(link.samples->send(sample("after the garbage")));
  ASSERT_TRUE(eventually([&] {
    clock.advance(250ms);  // the connector may be in its longest pause
    return real->samples().size() == 1;
  }));
  EXPECT_EQ(real->samples()[0].second, "after the garbage");

  // That connection lived: when the peer goes away, the next dial comes at once, with no step of
  // the clock (it fails, or reaches the peer's listener while that is still closing).
  const size_t marks = link.checkin->history("connectToMetrics").size();
  real.reset();
  ::unlink(path.c_str());
  ASSERT_TRUE(eventually([&] { return link.checkin->history("connectToMetrics").size() > marks; }));
  auto again = std::make_unique<Peer>(dir, listenArgs(path), "again");
  ASSERT_TRUE(eventually([&] { return again->listening(); }));
  ASSERT_TRUE(link.samples->send(sample("after the restart")));
  ASSERT_TRUE(eventually([&] {
    clock.advance(250ms);
    return again->samples().size() == 1;
  }));
}

// A check-in table whose first write of `task` panics, as any step of the connector's body might.
class PanicOnceCheckin final : public common::Checkin {
 public:
  PanicOnceCheckin(std::shared_ptr<TestCheckin> table, std::string task)
      : table_(std::move(table)), task_(std::move(task)) {}
  std::string Update(std::string_view task, std::string_view status,
                     std::string_view event) override {
    if (task == task_ && !panicked_.exchange(true)) {
      throw Panic("check-in table unavailable");
    }
    return table_->Update(task, status, event);
  }
  std::unique_ptr<common::CheckinState> Start(std::string_view task) override {
    return table_->Start(task);
  }
  bool panicked() const { return panicked_; }

 private:
  std::shared_ptr<TestCheckin> table_;
  std::string task_;
  std::atomic<bool> panicked_{false};
};

// Run as a child process by the table below: a listening connector whose accept fails because
// the process has no descriptor left, for 240 pauses of a stepped clock; then a descriptor comes
// free and a connection is accepted.
TEST(ConnectorSidePathsChild, AcceptWithoutDescriptors) {
  const char* path = std::getenv("BM_CHILD_ACCEPT_PATH");
  if (path == nullptr) {
    GTEST_SKIP() << "run by ConnectorSidePaths.Table";
  }
  polytick::ManualTickClock clock;
  auto checkin = std::make_shared<TestCheckin>();
  common::CommFunc idle = [](const common::IpcConnPtr&, const common::MulticloseChan& restart) {
    restart->Ch.wait();
    return common::kCommReconnect;
  };
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  ::close(fillers.back());  // room for the listening socket alone
  fillers.pop_back();
  common::ConnectorOptions o;
  o.clock = &clock;
  common::AgentLink link =
      common::ConnectAgents(path, "listener", false, nullptr, {idle}, checkin, o);
  stepSleeps(clock, 240);
  clock.waitIdle(1);
  EXPECT_EQ(checkin->status("listener"), "Error");
  for (int fd : fillers) {
    ::close(fd);
  }
  common::DialResult d = common::dialUnix(path);
  ASSERT_TRUE(d.conn) << d.error.text();
  clock.advance(250ms);
  ASSERT_TRUE(eventually([&] { return checkin->status("listener") == "OK"; }));
  (void)link.exitRequest->close();
  EXPECT_TRUE(link.exitCompletion->waitFor(10s));
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The connector's side paths, each with a peer scripted for it.
TEST(ConnectorSidePaths, Table) {
  (void)logs();
  struct Case {
    std::string name;
    std::function<void(const testkit::TempDir& dir)> run;
  };
  const std::vector<Case> cases = {
      {"dial failures: one warning on every 240th",
       [](const testkit::TempDir& dir) {
         polytick::ManualTickClock& clock = lastingClock();
         Link link(dir, true, nullptr, &clock);  // nothing listens
         stepSleeps(clock, 238);                 // 239 failures
         clock.waitIdle(1);
         EXPECT_EQ(logs().count("error dialing connection:"), 0);
         stepSleeps(clock, 1);
         clock.waitIdle(1);
         EXPECT_EQ(logs().count("error dialing connection: dial unix " + link.path() +
                                ": connect: no such file or directory"),
                   1);
         stepSleeps(clock, 240);
         clock.waitIdle(1);
         EXPECT_EQ(logs().count("error dialing connection:"), 2);
         EXPECT_EQ(link.checkin->status("connectToMetrics"), "Error");
       }},
      {"a sample the peer will not take: error encoding sample:",
       [](const testkit::TempDir& dir) {
         Link link(dir, true);
         DeafPeer peer(link.path());
         ASSERT_TRUE(peer.ok());
         ASSERT_TRUE(eventually([&] { return peer.answered() >= 1; }));
         ASSERT_TRUE(eventually([&] { return link.checkin->status("forwardSamples") == "Warn"; }));
         ASSERT_TRUE(link.samples->send(sample("lost")));
         ASSERT_TRUE(logs().waitFor(
             "error encoding sample: write unix " + link.path() + ": write: broken pipe", 1, 10s));
         EXPECT_TRUE(eventually([&] { return link.checkin->everWas("forwardSamples", "Exited"); }));
         EXPECT_TRUE(eventually([&] { return peer.answered() >= 2; }));  // and it reconnects
       }},
      {"accept failures: error accepting connection: on every 240th",
       [](const testkit::TempDir& dir) {
         if (kSanitized) {
           // The sanitizers open descriptors of their own to check memory; with none left they
           // report faults that are not there.
           std::cout << "accept failures: not run under the sanitizers\n";
           return;
         }
         std::string err = dir.file("child.err");
         testkit::CommandResult r = testkit::runCommand(
             "BM_CHILD_ACCEPT_PATH='" + dir.file("ipc") + "' /proc/" + std::to_string(::getpid()) +
             "/exe --gtest_filter=ConnectorSidePathsChild.* 2> " + err);
         std::string text = testkit::slurp(err);
         EXPECT_EQ(r.exit_code, 0) << text << r.output;
         size_t n = 0;
         for (size_t at = 0;
              (at = text.find("error accepting connection:", at)) != std::string::npos; ++at) {
           ++n;
         }
         EXPECT_EQ(n, 1u) << text;
         EXPECT_NE(text.find("error accepting connection: accept unix " + dir.file("ipc") +
                             ": accept: too many open files"),
                   std::string::npos)
             << text;
       }},
      {"done: dropped from later connections; the last one stops the connector",
       [](const testkit::TempDir& dir) {
         std::string path = dir.file("ipc");
         Peer peer(dir, listenArgs(path));
         ASSERT_TRUE(eventually([&] { return peer.listening(); }));
         std::atomic<int> a{0};
         std::atomic<int> b{0};
         std::vector<common::CommFunc> convs = {
             [&](const common::IpcConnPtr&, const common::MulticloseChan&) {
               ++a;
               return common::kCommDone;
             },
             [&](const common::IpcConnPtr&, const common::MulticloseChan&) {
               return ++b == 1 ? common::kCommReconnect : common::kCommDone;
             }};
         auto checkin = std::make_shared<TestCheckin>();
         common::ConnectorOptions o;
         o.retry_pause = 20ms;
         common::AgentLink link =
             common::ConnectAgents(path, "link", true, nullptr, convs, checkin, o);
         EXPECT_TRUE(link.exitCompletion->waitFor(10s));  // no exit request
         EXPECT_EQ(a, 1);
         EXPECT_EQ(b, 2);
         EXPECT_TRUE(eventually([&] { return checkin->status("link") == "ExitedOK"; }));
         EXPECT_TRUE(eventually([&] { return peer.accepted() == 2; }));
       }},
      {"stop all: the connection and the connector end, the other conversation too",
       [](const testkit::TempDir& dir) {
         std::string path = dir.file("ipc");
         Peer peer(dir, listenArgs(path));
         ASSERT_TRUE(eventually([&] { return peer.listening(); }));
         std::atomic<bool> restarted{false};
         std::vector<common::CommFunc> convs = {
             [&](const common::IpcConnPtr&, const common::MulticloseChan& restart) {
               restart->Ch.wait();
               restarted = true;
               return common::kCommReconnect;
             },
             [](const common::IpcConnPtr&, const common::MulticloseChan&) {
               return common::kCommStopAll;
             }};
         auto checkin = std::make_shared<TestCheckin>();
         common::AgentLink link =
             common::ConnectAgents(path, "link", true, nullptr, convs, checkin);
         EXPECT_TRUE(link.exitCompletion->waitFor(10s));  // no exit request
         EXPECT_TRUE(restarted);
         EXPECT_TRUE(eventually([&] { return peer.accepted() == 1; }));
         EXPECT_TRUE(eventually([&] { return checkin->status("link") == "ExitedOK"; }));
       }},
      {"a panic in the body: the robust runner starts it again",
       [](const testkit::TempDir& dir) {
         std::string path = dir.file("ipc");
         Peer peer(dir, listenArgs(path));
         ASSERT_TRUE(eventually([&] { return peer.listening(); }));
         auto table = std::make_shared<TestCheckin>();
         auto checkin = std::make_shared<PanicOnceCheckin>(table, "link");
         auto samples = std::make_shared<QuerySampleChan>(common::kSamplesQueueCapacity);
         common::AgentLink link = common::ConnectAgents(path, "link", true, nullptr,
                                                        {forwardSamples(samples, table)}, checkin);
         ASSERT_TRUE(eventually([&] { return table->status("link") == "OK"; }));
         EXPECT_TRUE(checkin->panicked());
         ASSERT_TRUE(samples->send(sample("after the panic")));
         EXPECT_TRUE(eventually([&] { return peer.samples().size() == 1; }));
         (void)link.exitRequest->close();
         EXPECT_TRUE(link.exitCompletion->waitFor(10s));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    testkit::TempDir dir("ipc_side");
    c.run(dir);
  }
}

}  // namespace
}  // namespace bm::queryagent
