// Joining a real containerised Redis server: network namespaces made with `ip netns`, servers run
// inside them with a container's HOSTNAME, and the probe program doing what the agent does at
// start-up. Needs root, iproute2 and redis-server; skips otherwise. Every namespace and server is
// removed at the end, also on failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kName = "0123456789ab";

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
  }
  ::pclose(f);
  return out;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

pid_t spawn(std::vector<std::string> argv, int stdout_fd = -1, int stderr_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  }
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stderr_fd, STDERR_FILENO);
  }
  std::vector<char*> args;
  for (std::string& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

class LiveNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::system("ip netns list >/dev/null 2>&1") != 0 ||
        std::system("command -v redis-server >/dev/null && command -v redis-cli >/dev/null") != 0) {
      GTEST_SKIP() << "needs root, ip netns, redis-server and redis-cli";
    }
    char tmpl[] = "/tmp/bm_netns_live_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = freePort();
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const std::string& ns : namespaces_) {
      (void)!std::system(fmt::format("ip netns del {} 2>/dev/null", ns).c_str());
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::string addNamespace() {
    std::string ns = fmt::format("bmlive{}x{}", ::getpid(), namespaces_.size());
    if (std::system(fmt::format("ip netns add {0} && ip -n {0} link set lo up", ns).c_str()) != 0) {
      ADD_FAILURE() << "cannot add namespace " << ns;
    }
    namespaces_.push_back(ns);
    return ns;
  }

  // redis-server writes its process title over its environment block, which is what
  // /proc/<pid>/environ shows; with the title left alone the HOSTNAME entry stays readable.
  std::vector<std::string> redisArgs() const {
    return {"env",
            fmt::format("HOSTNAME={}", kName),
            "redis-server",
            "--port",
            std::to_string(port_),
            "--bind",
            "127.0.0.1",
            "--save",
            "",
            "--appendonly",
            "no",
            "--dir",
            "/tmp",
            "--set-proc-title",
            "no"};
  }

  // Waits until the server answers through `cli` and is the process started (its process_id).
  void waitForServer(pid_t pid, const std::string& cli) {
    for (int i = 0; i < 300; ++i) {
      std::string info = run(fmt::format("{} -p {} INFO server 2>/dev/null", cli, port_));
      if (info.find(fmt::format("process_id:{}\r", pid)) != std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "redis-server " << pid << " did not answer through " << cli;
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
    for (int i = 0; i < 300; ++i) {
      std::string pong =
          run(fmt::format("nsenter -t {} -n redis-cli -p {} PING 2>/dev/null", pid, port_));
      if (pong.find("PONG") != std::string::npos) {
        return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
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
    p.err_path = dir_ + "/probe.err";
    int err = ::open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    p.pid = spawn({BM_NETNS_PROBE, bindings, std::to_string(port_)}, fds[1], err);
    ::close(fds[1]);
    ::close(err);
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

  static std::string errText(const Probe& p) {
    std::ifstream in(p.err_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits for the probe to end; its exit status.
  static int wait(Probe& p) {
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    p.pid = -1;
    return status;
  }

  std::string bindings() const { return fmt::format("HN={}@(127.0.0.1:{})", kName, port_); }

  std::string dir_;
  int port_ = 0;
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
    run(fmt::format("ip netns exec {} redis-cli -p {} PING", ns, port_));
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
