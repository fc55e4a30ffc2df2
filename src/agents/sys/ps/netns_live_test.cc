// Joining a real containerised Redis server: network namespaces made with `ip netns`, servers run
// inside them with a container's HOSTNAME, and the probe program doing what the agent does at
// start-up. Needs root, iproute2 and redis-server; skips otherwise. Every namespace and server is
// removed at the end, also on failure.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/test_kit.h"

namespace {

// Where this machine hides process 1, run as process 1 of a private process-id namespace.
[[maybe_unused]] const bool kRerun = (bm::testkit::rerunWhereProcessOneIsHidden(), true);

using Clock = std::chrono::steady_clock;
constexpr std::string_view kName = "0123456789ab";

using bm::testkit::runOutput;
using bm::testkit::slurp;
using bm::testkit::spawn;

class LiveNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::system("ip netns list >/dev/null 2>&1") != 0 ||
        !bm::testkit::haveProgram("redis-server") || !bm::testkit::haveProgram("redis-cli")) {
      GTEST_SKIP() << "needs root, ip netns, redis-server and redis-cli";
    }
    // Namespace support rests on process 1's namespace; where it is hidden, support is off.
    if (bm::testkit::processOneHidden()) {
      GTEST_SKIP() << "process 1's network namespace cannot be read here";
    }
    port_ = bm::testkit::freePort();
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      bm::testkit::stopChild(pid, SIGKILL);
    }
    for (const std::string& ns : namespaces_) {
      (void)!std::system(fmt::format("ip netns del {} 2>/dev/null", ns).c_str());
    }
  }

  std::string addNamespace() {
    // Named after this test's temporary directory, which no other run shares: the process id is
    // no such name, as the test may run as process 1 of a namespace of its own, like another run.
    const std::string& dir = dir_.path();
    std::string ns = fmt::format("bmlive{}x{}", dir.substr(dir.rfind('.') + 1), namespaces_.size());
    if (std::system(fmt::format("ip netns add {0} && ip -n {0} link set lo up", ns).c_str()) != 0) {
      ADD_FAILURE() << "cannot add namespace " << ns;
    }
    namespaces_.push_back(ns);
    return ns;
  }

  // redis-server writes its process title over its environment block, which is what
  // /proc/<pid>/environ shows; with the title left alone the HOSTNAME entry stays readable.
  std::vector<std::string> redisArgs() const {
    std::vector<std::string> args = {"env", fmt::format("HOSTNAME={}", kName)};
    for (std::string& a : bm::testkit::redisServerArgs(port_, "/tmp")) {
      args.push_back(std::move(a));
    }
    args.push_back("--set-proc-title");
    args.push_back("no");
    return args;
  }

  // Waits until the server answers through `cli` and is the process started (its process_id).
  void waitForServer(pid_t pid, const std::string& cli) {
    if (!bm::testkit::waitForRedis(pid, port_, std::chrono::seconds(10), cli)) {
      FAIL() << "redis-server " << pid << " did not answer through " << cli;
    }
  }

  pid_t serverInNamespace(const std::string& ns) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    for (std::string& a : redisArgs()) {
      argv.push_back(a);
    }
    pid_t pid = spawn(argv);
    children_.push_back(pid);
    waitForServer(pid, fmt::format("ip netns exec {} redis-cli", ns));
    return pid;
  }

  pid_t serverInHost() {
    pid_t pid = spawn(redisArgs());
    children_.push_back(pid);
    waitForServer(pid, "redis-cli");
    return pid;
  }

  // A server in a namespace an unprivileged user made; 0 when such namespaces are not available.
  pid_t serverOfUnprivilegedUser() {
    std::string inner = "ip link set lo up && exec";
    for (std::string& a : redisArgs()) {
      inner += " '" + a + "'";
    }
    pid_t pid = spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare",
                       "-Urn", "sh", "-c", inner});
    children_.push_back(pid);
    const std::string ping =
        fmt::format("nsenter -t {} -n redis-cli -p {} PING 2>/dev/null", pid, port_);
    bool up = bm::testkit::waitFor(
        [&] { return runOutput(ping).find("PONG") != std::string::npos; }, std::chrono::seconds(6));
    return up ? pid : 0;
  }

  struct Probe {
    pid_t pid = -1;
    int out = -1;  // its standard output
    std::string buffered;
    std::string err_path;
  };

  Probe startProbe(const std::string& bindings) {
    Probe p;
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    p.err_path = dir_.file("probe.err");
    p.pid = spawn({BM_NETNS_PROBE, bindings, std::to_string(port_)}, p.err_path, fds[1]);
    ::close(fds[1]);
    p.out = fds[0];
    children_.push_back(p.pid);
    return p;
  }

  // The next line of the probe's output, or "" after the time given.
  static std::string nextLine(Probe& p, std::chrono::milliseconds within) {
    auto deadline = Clock::now() + within;
    while (true) {
      size_t nl = p.buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = p.buffered.substr(0, nl);
        p.buffered.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return "";
      }
      pollfd pfd{p.out, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        return "";
      }
      char buf[1024];
      ssize_t n = ::read(p.out, buf, sizeof buf);
      if (n <= 0) {
        return "";
      }
      p.buffered.append(buf, static_cast<size_t>(n));
    }
  }

  static std::string errText(const Probe& p) { return slurp(p.err_path); }

  // Waits for the probe to end; its exit status. Reaped, it is no child to stop any more: its pid
  // may soon be another process's.
  int wait(Probe& p) {
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    std::erase(children_, p.pid);
    p.pid = -1;
    return status;
  }

  std::string bindings() const { return fmt::format("HN={}@(127.0.0.1:{})", kName, port_); }

  bm::testkit::TempDir dir_{"bm_netns_live"};
  uint16_t port_ = 0;
  std::vector<std::string> namespaces_;
  std::vector<pid_t> children_;
};

TEST_F(LiveNamespaces, JoinsTheContainerCapturesInsideAndExitsWhenItGoes) {
  std::string ns = addNamespace();
  pid_t server = serverInNamespace(ns);
  // Neither a host-namespace server nor an unprivileged user's look-alike is a candidate, so the
  // one container is matched alone.
  serverInHost();
  pid_t lookalike = serverOfUnprivilegedUser();

  Probe p = startProbe(bindings());
  std::string line = nextLine(p, std::chrono::seconds(10));
  ASSERT_EQ(line, fmt::format("joined {}", server))
      << errText(p) << " (look-alike " << lookalike << ")";
  std::string main_ifaces = nextLine(p, std::chrono::seconds(5));
  std::string host_ifaces = nextLine(p, std::chrono::seconds(5));
  EXPECT_NE(main_ifaces, "main-ifaces lo,");
  EXPECT_EQ(host_ifaces, "host-" + main_ifaces.substr(5));  // a thread that did not join
  EXPECT_EQ(nextLine(p, std::chrono::seconds(5)), fmt::format("inside process_id:{}", server));
  EXPECT_EQ(nextLine(p, std::chrono::seconds(5)), "ns-ifaces lo,");
  ASSERT_EQ(nextLine(p, std::chrono::seconds(5)), "capturing") << errText(p);
  std::string captured;
  for (int i = 0; i < 50 && captured.empty(); ++i) {
    runOutput(fmt::format("ip netns exec {} redis-cli -p {} PING", ns, port_));
    captured = nextLine(p, std::chrono::milliseconds(200));
  }
  EXPECT_EQ(captured, "captured 1");

  // The server goes away: the agent ends with exit code 0, 10 to 15 s later.
  ::kill(server, SIGKILL);
  auto killed = Clock::now();
  int status = wait(p);
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(after.count(), 10000);
  EXPECT_LE(after.count(), 15000);
  EXPECT_NE(errText(p).find(fmt::format("PID {} disappeared, exiting in 10 seconds", server)),
            std::string::npos)
      << errText(p);
}

TEST_F(LiveNamespaces, TwoMatchingContainersAreRefused) {
  pid_t a = serverInNamespace(addNamespace());
  pid_t b = serverInNamespace(addNamespace());
  Probe p = startProbe(bindings());
  EXPECT_EQ(nextLine(p, std::chrono::seconds(10)), "refused");
  int status = wait(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  std::vector<std::string> pids = {std::to_string(a), std::to_string(b)};
  std::sort(pids.begin(), pids.end());
  EXPECT_NE(errText(p).find(
                fmt::format("Bindings {} match 2>1 PIDs: [{} {}]", bindings(), pids[0], pids[1])),
            std::string::npos)
      << errText(p);
}

TEST_F(LiveNamespaces, HostServerAndUnprivilegedNamespaceAreNeverJoined) {
  serverInHost();
  pid_t lookalike = serverOfUnprivilegedUser();
  if (lookalike == 0) {
    GTEST_LOG_(INFO) << "unprivileged user namespaces not available; host server only";
  }
  Probe p = startProbe(bindings());
  EXPECT_EQ(nextLine(p, std::chrono::seconds(10)), "refused");
  int status = wait(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_NE(errText(p).find("SetupNetNamespace cannot match bindings " + bindings()),
            std::string::npos)
      << errText(p);
}

}  // namespace
