#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include "core/base/process.h"

namespace bm::log {

namespace detail {

std::atomic<int> current_level{INFO};

namespace {

std::string header() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

void emit(int level, std::string_view text, const std::source_location& /*where*/) {
  std::string line = header();
  if (Level() < INFO) {
    line += fmt::format("[{}] {}", LevelName(level), text);
  } else {
    line += fmt::format("[{}] pid[{}] {}", LevelName(level), ::getpid(), text);
  }
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  writeAll(STDERR_FILENO, line);
}

void fatalExit() { exitNow(1); }

}  // namespace detail

std::string LevelName(int level) {
  static constexpr const char* kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                           "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level >= 0 && level <= SOURCE) {
    return kNames[level];
  }
  return std::to_string(level);
}

void SetLevel(int level) {
  if (level < DISABLED) {
    level = DISABLED;
  }
  if (level > SOURCE) {
    level = SOURCE;
  }
  if (level == SOURCE) {
    level = DEBUG;
  }
  detail::current_level.store(level, std::memory_order_relaxed);
}

}  // namespace bm::log
