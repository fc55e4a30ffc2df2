#include "core/base/panic.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/base/process.h"

namespace bm {

StackTrace StackTrace::capture(int skip) {
  StackTrace trace;
  std::array<void*, kMaxFrames + 8> raw{};
  int n = ::backtrace(raw.data(), static_cast<int>(raw.size()));
  int first = 1 + skip;  // never show Capture itself
  for (int i = first; i < n && trace.depth_ < kMaxFrames; ++i) {
    trace.frames_[trace.depth_++] = raw[i];
  }
  return trace;
}

std::string StackTrace::toString() const {
  std::string out;
  if (depth_ == 0) {
    return out;
  }
  char** symbols = ::backtrace_symbols(frames_.data(), depth_);
  for (int i = 0; i < depth_; ++i) {
    out += '\t';
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(
      symbols);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols allocates with malloc
  return out;
}

void StackTrace::writeTo(int fd) const {
  if (depth_ > 0) {
    ::backtrace_symbols_fd(frames_.data(), depth_, fd);
  }
}

Panic::Panic(const std::string& what) : std::runtime_error(what), stack_(StackTrace::capture(1)) {}

std::string describeException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

StackTrace exceptionStack(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return p.stack();
  } catch (...) {
    return StackTrace::capture(1);
  }
}

void writePanicReport(const std::exception_ptr& error) {
  std::string report = "panic: " + describeException(error) + "\n\n";
  StackTrace stack;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    stack = p.stack();
  } catch (...) {
    stack = StackTrace::capture(1);
  }
  report += stack.toString();
  writeAll(STDERR_FILENO, report);
}

namespace {

const char* signalDescription(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "panic: runtime error: signal SIGSEGV: segmentation violation\n\n";
    case SIGBUS:
      return "panic: runtime error: signal SIGBUS: bus error\n\n";
    case SIGFPE:
      return "panic: runtime error: signal SIGFPE: floating-point exception\n\n";
    case SIGILL:
      return "panic: runtime error: signal SIGILL: illegal instruction\n\n";
    default:
      return "panic: runtime error: fatal signal\n\n";
  }
}

void crashHandler(int sig, siginfo_t* /*info*/, void* /*context*/) {
  const char* text = signalDescription(sig);
  ssize_t ignored = ::write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  ::_exit(2);
}

std::atomic<bool> crash_handlers_installed{false};

}  // namespace

void installCrashHandlers() {
  if (crash_handlers_installed.exchange(true)) {
    return;
  }
  // backtrace() loads libgcc on first use, which is not safe inside a signal handler: do it now.
  void* warm[2];
  (void)::backtrace(warm, 2);

  // An alternate stack so that a stack overflow still gets its report.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = crashHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace bm
