// Process hygiene: signal masks, close-on-exec descriptors, whole writes and the immediate exit.
// Callable from any thread unless noted.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"

namespace bm {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread. Call it first thing in main, before any
// thread exists, so every thread inherits the mask and the signals are taken by sigwait only.
void blockTerminationSignals();

// Ignores SIGPIPE process-wide: a write to a closed socket or pipe answers EPIPE instead of ending
// the process.
void ignoreSigpipe();

// Ends the process at once with `code`: no destructors, no atexit handlers, no flushing of stdio.
[[noreturn]] void exitNow(int code);

// The text of an errno value as Go prints it for a syscall error ("no such file or directory").
std::string errnoText(int err);

// Writes all of `data` to `fd`, retrying on EINTR and short writes. Answers false on failure.
bool writeAll(int fd, std::string_view data);

// An owned file descriptor, closed when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2), socket(2), pipe2(2) and accept4(2) that always set close-on-exec. Errors carry the
// errno text.
Result<UniqueFd> openCloexec(const std::string& path, int flags, mode_t mode = 0);
Result<UniqueFd> socketCloexec(int domain, int type, int protocol);
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};
Result<Pipe> pipeCloexec();
Result<UniqueFd> acceptCloexec(int listen_fd);

// Whether the calling thread may run on more than one CPU (its affinity; the agent limits the
// whole process before its tasks start, and tasks inherit that).
bool mayRunOnSeveralCpus();

// For a consumer in a pipeline of threads that share one CPU: the calling thread, when woken,
// waits for the running thread's turn to end instead of preempting it (SCHED_BATCH), so a
// producer goes on filling the queue and the consumer takes a whole batch per wake-up rather
// than a few items per context switch. Does nothing when the thread may use several CPUs or the
// system refuses; answers whether the policy was set.
bool batchOnOneCpu();

}  // namespace bm
