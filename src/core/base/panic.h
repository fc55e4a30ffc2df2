// What the design calls a panic: an exception that carries the stack of the place that raised it,
// taken when it is constructed (by the time a catch block runs the stack is gone). Only the task
// launchers and the robust runner catch it. Also the process-wide handlers for fatal signals.
#pragma once

#include <array>
#include <stdexcept>
#include <string>

namespace bm {

// A captured call stack: return addresses only, symbolised when written.
class StackTrace {
 public:
  // Captures the caller's stack, skipping `skip` innermost frames of our own.
  static StackTrace capture(int skip = 0);

  // One line per frame, as glibc's backtrace_symbols writes them. Allocates.
  std::string toString() const;
  // Writes the frames straight to a descriptor without allocating (usable in a signal handler).
  void writeTo(int fd) const;
  int depth() const { return depth_; }

 private:
  static constexpr int kMaxFrames = 64;
  std::array<void*, kMaxFrames> frames_{};
  int depth_ = 0;
};

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what);
  const StackTrace& stack() const { return stack_; }

 private:
  StackTrace stack_;
};

// Writes "panic: <what>", a blank line, the stack and a newline to standard error in as few writes
// as possible. For an exception that is not a Panic, the stack is the one at the call.
void writePanicReport(const std::exception_ptr& error);

// The text of a caught exception: what() of a std::exception, else a fixed text.
std::string describeException(const std::exception_ptr& error);

// The stack of a caught exception: a Panic's from its throw, else the caller's (the place that
// caught it), without this call's own frame.
StackTrace exceptionStack(const std::exception_ptr& error);

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE and SIGILL that write the signal and a backtrace
// to standard error and end the process with exit code 2. Idempotent.
void installCrashHandlers();

}  // namespace bm
