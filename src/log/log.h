// The one process-wide levelled logger. Any thread may log at any time; the level is read without a
// lock, and each line reaches its destination in one write, so lines never interleave and nothing
// is lost when the process ends with _exit.
//
// Call sites use fmt format strings, checked at compile time, and capture their source location:
//   log::Debugf("conn {} closed after {} segments", key, n);
// The gate is checked before anything is formatted, so a disabled level costs one relaxed load.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bm::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// The name of a level ("INFO"); a value outside 0..7 is written as its number.
std::string LevelName(int level);

namespace detail {
extern std::atomic<int> current_level;
// Writes one line at `level`: header, level prefix, text, newline.
void emit(int level, std::string_view text, const std::source_location& where);
[[noreturn]] void fatalExit();
}  // namespace detail

// The current level, 0..6 (SOURCE is held as DEBUG with the file-and-line header on).
inline int Level() { return detail::current_level.load(std::memory_order_relaxed); }
// True when a line of `level` would be written.
inline bool Enabled(int level) { return level <= Level() && level <= SOURCE; }
// Clamps into 0..7 and stores it; 7 is stored as 6 and turns the file-and-line header on.
void SetLevel(int level);

// A format string checked against its arguments, with the caller's location.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s,  // NOLINT(google-explicit-constructor): implicit by design
                     std::source_location loc = std::source_location::current())
      : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location where;
};
template <class... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

template <class... Args>
void Writef(int level, Fmt<Args...> f, Args&&... args) {
  if (Enabled(level)) {
    detail::emit(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
  }
}

template <class... Args>
void Debugf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(DEBUG)) {
    detail::emit(DEBUG, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
  }
}

template <class... Args>
void Printf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(INFO)) {
    detail::emit(INFO, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
  }
}

template <class... Args>
void Warnf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(WARN)) {
    detail::emit(WARN, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
  }
}

// Writes at FATAL (unless DISABLED) and ends the process with exit code 1.
template <class... Args>
[[noreturn]] void Fatalf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(FATAL)) {
    detail::emit(FATAL, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
  }
  detail::fatalExit();
}

}  // namespace bm::log
