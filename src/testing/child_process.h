// A child process for tests that end a process on purpose: its standard output and standard error
// are pipes the test reads, and its end is reported as the raw wait status, so a test can tell an
// exit code from a death by signal. For tests only; call from the test's thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace bm::testkit {

class ChildProcess {
 public:
  // Starts the program at argv[0] (a path) with `extra_env` ("NAME=value") added to this process's
  // environment; standard input is /dev/null. A failed start leaves pid() at -1.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extra_env = {}) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      env.push_back(*e);
    }
    for (const std::string& e : extra_env) {
      env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) == 0) {
      pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    closeFd(out_fd_);
    closeFd(err_fd_);
  }

  pid_t pid() const { return pid_; }

  // Reads standard output up to and including the next newline (the line without it); "" at the
  // end of the output or when nothing came within `limit_ms`.
  std::string readLine(int limit_ms = 60000) {
    for (;;) {
      if (size_t nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      if (out_fd_ < 0 || !pump(limit_ms)) {
        return "";
      }
    }
  }

  // Reads exactly `n` bytes of standard output (fewer at its end or when nothing came within
  // `limit_ms`); consumes from out().
  std::string readBytes(size_t n, int limit_ms = 60000) {
    while (out_.size() < n && out_fd_ >= 0 && pump(limit_ms)) {
    }
    std::string got = out_.substr(0, n);
    out_.erase(0, got.size());
    return got;
  }

  // Reads until standard error holds `text`; false when it did not come within `limit_ms` or the
  // stream ended first.
  bool waitForErr(const std::string& text, int limit_ms = 60000) {
    while (err_.find(text) == std::string::npos) {
      if (err_fd_ < 0 || !pump(limit_ms)) {
        return false;
      }
    }
    return true;
  }

  // Closes the test's end of standard output: the child's next write to it fails.
  void closeStdout() { closeFd(out_fd_); }

  void signal(int sig) const {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, sig);
    }
  }

  // Reads both streams to their end, then reaps the child; answers its wait status. A child that
  // is still running after `limit_ms` without closing its streams is killed (SIGKILL).
  int wait(int limit_ms = 60000) {
    if (pid_ <= 0) {
      return -1;
    }
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (!pump(limit_ms)) {
        ::kill(pid_, SIGKILL);
        closeFd(out_fd_);
        closeFd(err_fd_);
      }
    }
    if (!reaped_) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    return status_;
  }

  // What the child wrote so far (all of it after wait()); readLine consumes from out().
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // The exit code after wait(), or -1 when the child died by a signal.
  int exitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // The signal that ended the child after wait(), or 0.
  int termSignal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  // Reads what is ready on either stream; answers false when nothing happened within `limit_ms`.
  bool pump(int limit_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, limit_ms);
    if (n < 0 && errno == EINTR) {
      return true;
    }
    if (n <= 0) {
      return false;
    }
    readReady(fds[0], out_fd_, out_);
    readReady(fds[1], err_fd_, err_);
    return true;
  }
  static void readReady(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      return;
    }
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      into.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      closeFd(fd);
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace bm::testkit
