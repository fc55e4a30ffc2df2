#include "agents/common/fatal.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/rtprof/rtprof.h"

namespace bm::common {

namespace {

constexpr auto kExitGuard = std::chrono::seconds(5);

void logFatal(std::string_view text, const bm::SourceLocation& where) {
  if (log::Level() == log::DISABLED) {
    return;
  }
  std::string prefix = fmt::format("[FATAL] pid[{}] ", ::getpid());
  // Nowhere better to report a failed write; the exit follows either way.
  (void)log::currentWriter()->output(prefix, text, where);
}

}  // namespace

namespace detail {

void startExitGuard(int code) {
  try {
    rtprof::noteThreadCreate();
    std::thread([code] {
      std::this_thread::sleep_for(kExitGuard);
      exitNow(code);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the exit goes unguarded.
  }
}

void fatalExit(int code, std::string_view text, const bm::SourceLocation& where) {
  logFatal(text, where);
  exitNow(code);
}

void panicExit(const std::exception_ptr& error, const bm::SourceLocation& where) {
  constexpr int kPanicExitCode = 125;
  startExitGuard(kPanicExitCode);
  std::string text = "PANIC: " + describeException(error) + " main flow stack:\n" +
                     exceptionStack(error).toString() + "\n";
  fatalExit(kPanicExitCode, text, where);
}

}  // namespace detail

}  // namespace bm::common
