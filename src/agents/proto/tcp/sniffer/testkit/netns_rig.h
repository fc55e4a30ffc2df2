// Test support for real-traffic tests: a private network namespace held only by a descriptor (no
// name, no mount, nothing left behind when the test process ends), work run on a thread that has
// joined it, and child processes started inside it that are ended and reaped when their owner
// goes, also when a check fails half-way. Root only. Not part of the library.
//
// A socket (a capture handle, a UDP probe) opened on a thread inside the namespace stays bound to
// it whichever thread uses it later; a child inherits the namespace of the thread that starts it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "agents/sys/ps/netns.h"
#include "core/base/process.h"
#include "core/base/result.h"

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name

namespace bm::proto::tcp::sniffer::testkit {

class PrivateNetns {
 public:
  // A new, empty network namespace (its lo exists and is down).
  static Result<PrivateNetns> create() {
    Result<PrivateNetns> out = bm::Err("not created");
    // unshare moves only the calling thread: a short-lived thread of its own, so no other thread
    // of the test ever changes namespace.
    std::thread([&] {
      if (unshare(CLONE_NEWNET) != 0) {
        out = bm::Err("unshare: " + errnoText(errno));
        return;
      }
      auto fd = openCloexec("/proc/thread-self/ns/net", O_RDONLY);
      if (!fd) {
        out = tl::unexpected(fd.error());
        return;
      }
      out = PrivateNetns(std::move(*fd));
    }).join();
    return out;
  }

  // Joins the calling thread to the namespace.
  Status enter() const {
    if (setns(fd_.get(), CLONE_NEWNET) != 0) {
      return bm::Err("setns: " + errnoText(errno));
    }
    return bm::Ok();
  }

  // Runs fn on a new thread inside the namespace and answers its result; an exception of fn is
  // rethrown here. The calling thread never changes namespace.
  template <class F>
  std::invoke_result_t<F&> run(F&& fn) const {
    return sys::ps::runOnOwnThread(
        [this] {
          if (auto st = enter(); !st) {
            throw std::runtime_error(st.error().text());
          }
        },
        fn);
  }

  // The standard output of a shell command run inside the namespace (its errors go to
  // /dev/null).
  std::string output(const std::string& cmd) const {
    return run([&] {
      std::string out;
      FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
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
    });
  }

 private:
  explicit PrivateNetns(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A process started inside a namespace as the leader of a process group of its own. Destroying it
// kills the group (the process and whatever it started) and reaps the process.
class Child {
 public:
  // Starts argv[0] (searched on PATH) with standard input from /dev/null and standard output and
  // error appended to log_path.
  static Result<Child> spawn(const PrivateNetns& ns, const std::vector<std::string>& argv,
                             const std::string& log_path) {
    return ns.run([&]() -> Result<Child> {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
      std::vector<char*> args;
      for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
      }
      args.push_back(nullptr);
      pid_t pid = -1;
      int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
      posix_spawnattr_destroy(&attr);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) {
        return bm::Err(argv[0] + ": " + errnoText(rc));
      }
      return Child(pid);
    });
  }

  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      kill();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Sends sig to the process alone.
  void signal(int sig) const {
    if (pid_ > 0) {
      ::kill(pid_, sig);
    }
  }

  // Polls for the exit until deadline; answers the wait status (-1 when it cannot be had), or
  // nothing while the process still runs.
  std::optional<int> wait(std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        return -1;
      }
      if (std::chrono::steady_clock::now() > end) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Kills the process group and reaps the process.
  void kill() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace bm::proto::tcp::sniffer::testkit
