// The one process-wide levelled logger. Any thread may log at any time; the level is read without a
// lock, and each line reaches its destination in one write, so lines never interleave and nothing
// is lost when the process ends with _exit.
//
// Call sites use fmt format strings, checked at compile time, and capture their source location:
//   log::Debugf("conn {} closed after {} segments", key, n);
// The gate is checked before anything is formatted, so a disabled level costs one relaxed load.
//
// The "ln" forms join their arguments as Go's Sprintln does (one blank between each two, then a
// newline); the plain forms as Go's Sprint (a blank between two arguments only when neither is a
// text): log::Println("listening on", port).
//
// Lines go through the current line writer: standard error at start, switched once at start-up by
// UseLogfile or UseSyslog (on the main flow, before other threads log). A writer handed out by
// plainLogger() keeps its destination when the logger switches later.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/mutex.h"
#include "core/base/panic.h"
#include "core/base/result.h"
#include "core/base/source_location.h"
#include "core/base/time.h"
#include "log/logfile/logfile.h"
#include "log/print.h"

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

// Where whole lines go. writeLine gets one complete line (ending with a newline) and writes it in
// one piece; calls are serialised by the line writer.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual Status writeLine(std::string_view line) = 0;
};

// A descriptor (not owned), e.g. standard error or a test's pipe.
std::shared_ptr<Destination> fdDestination(int fd);
// The rotating log file.
std::shared_ptr<Destination> fileDestination(std::unique_ptr<logfile::LogFileWriter> file);

// Puts the header before each text and hands whole lines to its destination under its own lock.
// The header is the local date "2006/01/02 ", the local time "15:04:05 " and, with kShortFile, the
// base name of the caller's source file and its line, "log.cc:12: ".
class LineWriter {
 public:
  enum Flags : unsigned { kDate = 1, kTime = 2, kShortFile = 4 };

  // The clock gives the header's time; it must outlive the writer.
  LineWriter(std::shared_ptr<Destination> dest, unsigned flags, const Clock& clock = systemClock());

  unsigned flags() const { return flags_.load(std::memory_order_relaxed); }
  void setFlags(unsigned flags) { flags_.store(flags, std::memory_order_relaxed); }

  // Writes header, prefix, text and a newline (unless the text ends with one) as one line.
  Status output(std::string_view prefix, std::string_view text, const bm::SourceLocation& where);

  const std::shared_ptr<Destination>& destination() const { return dest_; }

 private:
  const std::shared_ptr<Destination> dest_;
  std::atomic<unsigned> flags_;
  const Clock& clock_;
  bm::Mutex mu_;
};

namespace detail {
extern std::atomic<int> current_level;
// Writes one line at `level`: header, level prefix, text, newline.
void emit(int level, std::string_view text, const bm::SourceLocation& where);
[[noreturn]] void fatalExit();
[[noreturn]] void raisePanic(std::string_view text);

using Buffer = fmt::memory_buffer;
inline std::string_view view(const Buffer& b) { return {b.data(), b.size()}; }
inline std::string_view view(const PrintBuffer& b) { return b; }

template <class... Args>
void emitf(int level, const fmt::format_string<Args...>& f, const bm::SourceLocation& where,
           Args&&... args) {
  Buffer buf;
  fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
  emit(level, view(buf), where);
}
}  // namespace detail

// The current level, 0..6 (SOURCE is held as DEBUG with the file-and-line header on).
inline int Level() { return detail::current_level.load(std::memory_order_relaxed); }
// True when a line of `level` would be written. A level of DISABLED or below is never written.
inline bool Enabled(int level) { return level >= FATAL && level <= Level() && level <= SOURCE; }
// Clamps into 0..7 and stores it; 7 is stored as 6 and turns the file-and-line header on, any
// other value turns it off.
void SetLevel(int level);

// A format string checked against its arguments, with the caller's location.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s,  // NOLINT(google-explicit-constructor): implicit by design
                     bm::SourceLocation loc = bm::SourceLocation::current())
      : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  bm::SourceLocation where;
};
template <class... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

// The first argument of an "ln" or plain form, carrying the caller's location.
using Arg0 = PrintArg;

// ---- format forms ----

template <class... Args>
void Writef(int level, Fmt<Args...> f, Args&&... args) {
  if (Enabled(level)) {
    detail::emitf(level, f.fmt, f.where, std::forward<Args>(args)...);
  }
}

template <class... Args>
void Debugf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(DEBUG)) {
    detail::emitf(DEBUG, f.fmt, f.where, std::forward<Args>(args)...);
  }
}

template <class... Args>
void Printf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(INFO)) {
    detail::emitf(INFO, f.fmt, f.where, std::forward<Args>(args)...);
  }
}

template <class... Args>
void Warnf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(WARN)) {
    detail::emitf(WARN, f.fmt, f.where, std::forward<Args>(args)...);
  }
}

// Writes at FATAL (unless DISABLED) and ends the process with exit code 1.
template <class... Args>
[[noreturn]] void Fatalf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(FATAL)) {
    detail::emitf(FATAL, f.fmt, f.where, std::forward<Args>(args)...);
  }
  detail::fatalExit();
}

// Writes at FATAL when the level is ERROR or above, then throws bm::Panic with the text.
template <class... Args>
[[noreturn]] void Panicf(Fmt<Args...> f, Args&&... args) {
  detail::Buffer buf;
  fmt::format_to(std::back_inserter(buf), f.fmt, std::forward<Args>(args)...);
  if (Enabled(ERROR)) {
    detail::emit(FATAL, detail::view(buf), f.where);
  }
  detail::raisePanic(detail::view(buf));
}

// ---- "ln" forms (Go's Sprintln) and plain forms (Go's Sprint) ----

#define BM_LOG_PRINT_FORM(NAME, LEVEL, JOIN)                                   \
  template <class... Rest>                                                     \
  void NAME(Arg0 first, const Rest&... rest) {                                 \
    if (Enabled(LEVEL)) {                                                      \
      PrintBuffer buf;                                                         \
      JOIN(buf, first, rest...);                                               \
      detail::emit(LEVEL, detail::view(buf), first.where);                     \
    }                                                                          \
  }                                                                            \
  inline void NAME(bm::SourceLocation where = bm::SourceLocation::current()) { \
    if (Enabled(LEVEL)) {                                                      \
      PrintBuffer buf;                                                         \
      JOIN(buf);                                                               \
      detail::emit(LEVEL, detail::view(buf), where);                           \
    }                                                                          \
  }

BM_LOG_PRINT_FORM(Debugln, DEBUG, appendPrintln)
BM_LOG_PRINT_FORM(Print, INFO, appendPrint)
BM_LOG_PRINT_FORM(Println, INFO, appendPrintln)
BM_LOG_PRINT_FORM(Warn, WARN, appendPrint)
BM_LOG_PRINT_FORM(Warnln, WARN, appendPrintln)
#undef BM_LOG_PRINT_FORM

template <class... Rest>
void Writeln(int level, Arg0 first, const Rest&... rest) {
  if (Enabled(level)) {
    PrintBuffer buf;
    appendPrintln(buf, first, rest...);
    detail::emit(level, detail::view(buf), first.where);
  }
}

#define BM_LOG_FATAL_FORM(NAME, JOIN)                                                       \
  template <class... Rest>                                                                  \
  [[noreturn]] void NAME(Arg0 first, const Rest&... rest) {                                 \
    if (Enabled(FATAL)) {                                                                   \
      PrintBuffer buf;                                                                      \
      JOIN(buf, first, rest...);                                                            \
      detail::emit(FATAL, detail::view(buf), first.where);                                  \
    }                                                                                       \
    detail::fatalExit();                                                                    \
  }                                                                                         \
  [[noreturn]] inline void NAME(bm::SourceLocation where = bm::SourceLocation::current()) { \
    if (Enabled(FATAL)) {                                                                   \
      PrintBuffer buf;                                                                      \
      JOIN(buf);                                                                            \
      detail::emit(FATAL, detail::view(buf), where);                                        \
    }                                                                                       \
    detail::fatalExit();                                                                    \
  }
BM_LOG_FATAL_FORM(Fatal, appendPrint)
BM_LOG_FATAL_FORM(Fatalln, appendPrintln)
#undef BM_LOG_FATAL_FORM

#define BM_LOG_PANIC_FORM(NAME, JOIN)                                                       \
  template <class... Rest>                                                                  \
  [[noreturn]] void NAME(Arg0 first, const Rest&... rest) {                                 \
    PrintBuffer buf;                                                                        \
    JOIN(buf, first, rest...);                                                              \
    if (Enabled(ERROR)) {                                                                   \
      detail::emit(FATAL, detail::view(buf), first.where);                                  \
    }                                                                                       \
    detail::raisePanic(detail::view(buf));                                                  \
  }                                                                                         \
  [[noreturn]] inline void NAME(bm::SourceLocation where = bm::SourceLocation::current()) { \
    PrintBuffer buf;                                                                        \
    JOIN(buf);                                                                              \
    if (Enabled(ERROR)) {                                                                   \
      detail::emit(FATAL, detail::view(buf), where);                                        \
    }                                                                                       \
    detail::raisePanic(detail::view(buf));                                                  \
  }
BM_LOG_PANIC_FORM(Panic, appendPrint)
BM_LOG_PANIC_FORM(Panicln, appendPrintln)
#undef BM_LOG_PANIC_FORM

// ---- destinations ----

// Switches the line writer to the rotating log file at `path` (keeping the header flags). On
// failure answers the error and keeps the current writer.
Status UseLogfile(const std::string& path, logfile::Options opts = {});
// Switches the line writer to the system log under `tag`, facility user, severity info for every
// line, without the date and time of the header (the system log stamps its messages). On failure
// answers the error and keeps the current writer.
Status UseSyslog(const std::string& tag, const std::string& socket_path = "/dev/log");
// Switches the line writer to `dest`, keeping the header flags.
void UseDestination(std::shared_ptr<Destination> dest);
// Installs `writer` as the line writer as it is (tests give it their own clock).
void installWriter(std::shared_ptr<LineWriter> writer);
// The current line writer.
std::shared_ptr<LineWriter> currentWriter();

// ---- the Logger handed to other components ----

// A line logger with the operations Fatal, Fatalf, Fatalln, Panic, Panicf, Panicln, Print,
// Printf, Println (and Warn, Warnf, Warnln). Made without a writer it forwards each call to the
// process logger's operation of the same name (level gates and prefixes included). Made by
// plainLogger() it writes to that line writer directly: the header but no level name or process
// id, whatever the level; its Fatal forms exit 1 after writing, its Panic forms throw after
// writing. Cheap to copy; any thread.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<LineWriter> plain) : plain_(std::move(plain)) {}

  bool isPlain() const { return plain_ != nullptr; }

  template <class... Args>
  void Printf(Fmt<Args...> f, Args&&... args) const {
    formatted(INFO, f.fmt, f.where, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(Fmt<Args...> f, Args&&... args) const {
    formatted(WARN, f.fmt, f.where, std::forward<Args>(args)...);
  }
  template <class... Args>
  [[noreturn]] void Fatalf(Fmt<Args...> f, Args&&... args) const {
    formatted(FATAL, f.fmt, f.where, std::forward<Args>(args)...);
    detail::fatalExit();
  }
  template <class... Args>
  [[noreturn]] void Panicf(Fmt<Args...> f, Args&&... args) const {
    detail::Buffer buf;
    fmt::format_to(std::back_inserter(buf), f.fmt, std::forward<Args>(args)...);
    write(ERROR, detail::view(buf), f.where);
    detail::raisePanic(detail::view(buf));
  }

  template <class... Rest>
  void Print(Arg0 first, const Rest&... rest) const {
    joined<false>(INFO, first, rest...);
  }
  template <class... Rest>
  void Println(Arg0 first, const Rest&... rest) const {
    joined<true>(INFO, first, rest...);
  }
  template <class... Rest>
  void Warn(Arg0 first, const Rest&... rest) const {
    joined<false>(WARN, first, rest...);
  }
  template <class... Rest>
  void Warnln(Arg0 first, const Rest&... rest) const {
    joined<true>(WARN, first, rest...);
  }
  template <class... Rest>
  [[noreturn]] void Fatal(Arg0 first, const Rest&... rest) const {
    joined<false>(FATAL, first, rest...);
    detail::fatalExit();
  }
  template <class... Rest>
  [[noreturn]] void Fatalln(Arg0 first, const Rest&... rest) const {
    joined<true>(FATAL, first, rest...);
    detail::fatalExit();
  }
  template <class... Rest>
  [[noreturn]] void Panic(Arg0 first, const Rest&... rest) const {
    PrintBuffer buf;
    appendPrint(buf, first, rest...);
    write(ERROR, detail::view(buf), first.where);
    detail::raisePanic(detail::view(buf));
  }
  template <class... Rest>
  [[noreturn]] void Panicln(Arg0 first, const Rest&... rest) const {
    PrintBuffer buf;
    appendPrintln(buf, first, rest...);
    write(ERROR, detail::view(buf), first.where);
    detail::raisePanic(detail::view(buf));
  }

 private:
  // True when a line for the gate `level` is written.
  bool admits(int level) const { return plain_ != nullptr || Enabled(level); }
  // Writes `text` for the gate `level` (ERROR is the gate of the Panic forms, named FATAL).
  void write(int level, std::string_view text, const bm::SourceLocation& where) const;

  template <class... Args>
  void formatted(int level, const fmt::format_string<Args...>& f, const bm::SourceLocation& where,
                 Args&&... args) const {
    if (admits(level)) {
      detail::Buffer buf;
      fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
      write(level, detail::view(buf), where);
    }
  }
  template <bool kLn, class... Rest>
  void joined(int level, const Arg0& first, const Rest&... rest) const {
    if (admits(level)) {
      PrintBuffer buf;
      if constexpr (kLn) {
        appendPrintln(buf, first, rest...);
      } else {
        appendPrint(buf, first, rest...);
      }
      write(level, detail::view(buf), first.where);
    }
  }

  std::shared_ptr<LineWriter> plain_;
};

// The current line writer as a plain Logger (see Logger).
Logger plainLogger();

}  // namespace bm::log
