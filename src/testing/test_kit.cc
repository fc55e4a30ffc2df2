#include "testing/test_kit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bm::testkit {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + ::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view content) const {
  std::string path = file(name);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CommandResult runCommand(const std::string& cmd) {
  CommandResult r;
  FILE* f = ::popen(cmd.c_str(), "re");
  if (f == nullptr) {
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    r.output.append(buf, n);
  }
  int status = ::pclose(f);
  if (status != -1 && WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (status != -1 && WIFSIGNALED(status)) {
    r.exit_code = 128 + WTERMSIG(status);
  }
  return r;
}

std::string runOutput(const std::string& cmd) { return runCommand(cmd).output; }

bool processOneHidden() {
  struct stat st {};
  return ::stat("/proc/1/ns/net", &st) != 0;
}

void rerunWhereProcessOneIsHidden() {
  constexpr const char* kMark = "BM_TESTKIT_PID_NAMESPACE";
  if (::geteuid() != 0 || !processOneHidden() || ::getenv(kMark) != nullptr ||
      !haveProgram("unshare")) {
    return;
  }
  if (runCommand("unshare --pid --fork --mount-proc true >/dev/null 2>&1").exit_code != 0) {
    return;
  }
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args = {"unshare",      "--pid",        "--fork",
                                   "--kill-child", "--mount-proc", self};
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (!first) {
      args.push_back(arg);
    }
    first = false;
  }
  if (ec || self.empty()) {
    return;
  }
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  ::setenv(kMark, "1", 1);
  ::execvp("unshare", argv.data());
  ::unsetenv(kMark);  // not run again: go on here
}

bool haveProgram(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) {
    return false;
  }
  if (name.find('/') != std::string_view::npos) {
    return executable(std::string(name));
  }
  const char* env = ::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (executable((dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name))) {
      return true;
    }
    if (colon == std::string_view::npos) {
      return false;
    }
    path.remove_prefix(colon + 1);
  }
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& stderr_path, int stdout_fd) {
  if (argv.empty()) {
    return -1;
  }
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!stderr_path.empty()) {
    ::posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    pid = -1;
  }
  ::posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stopChild(pid_t pid, int sig) {
  if (pid > 0) {
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
  }
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
             std::chrono::milliseconds every) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + deadline;
  while (!cond()) {
    Clock::time_point now = Clock::now();
    if (now >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(every, end - now));
  }
  return true;
}

std::vector<std::string> redisServerArgs(uint16_t port, const std::string& dir) {
  return {"redis-server",
          "--port",
          std::to_string(port),
          "--bind",
          "127.0.0.1",
          "--save",
          "",
          "--appendonly",
          "no",
          "--dir",
          dir};
}

namespace {

// Whether the server that `cli -p port` reaches is process `pid`.
bool answersAs(pid_t pid, uint16_t port, const std::string& cli) {
  // INFO lines end in CRLF: the CR keeps pid 12 from matching a server whose pid is 123.
  const std::string want = "process_id:" + std::to_string(pid) + "\r";
  const std::string cmd = cli + " -p " + std::to_string(port) + " INFO server 2>/dev/null";
  return runOutput(cmd).find(want) != std::string::npos;
}

}  // namespace

bool waitForRedis(pid_t pid, uint16_t port, std::chrono::milliseconds deadline,
                  const std::string& cli) {
  return waitFor([&] { return answersAs(pid, port, cli); }, deadline);
}

RedisServer startRedis(const std::function<std::vector<std::string>(uint16_t)>& argsFor,
                       const std::string& stderr_path, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + deadline;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = freePort();
    if (port == 0) {
      return {};
    }
    const pid_t pid = spawn(argsFor(port), stderr_path);
    if (pid <= 0) {
      return {};
    }
    bool exited = false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    const bool answered = waitFor(
        [&] {
          exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
          return exited || answersAs(pid, port, "redis-cli");
        },
        std::max(left, std::chrono::milliseconds(0)));
    if (answered && !exited) {
      return {pid, port};
    }
    if (!exited) {
      stopChild(pid, SIGKILL);
      return {};
    }
  }
  return {};
}

}  // namespace bm::testkit
