// The frame's fatal exits with a chosen exit code (start-up uses 3, 4, 7 and 9) and the catcher
// that turns an exception escaping the main flow into exit code 125.
//
// Each first starts a guard thread that ends the process with the same code after 5 s, so a fatal
// line whose write hangs (a stuck log file system, a full pipe) still ends the process. The fatal
// line is "[FATAL] pid[<pid>] <text>", handed straight to the logger's line writer with its
// header (date and time, and at SOURCE the caller's file and line), written at every level but
// DISABLED, and always with the process id. log::Fatalf (exit code 1, level-gated) is separate.
//
// Any thread may call these; they never return.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <utility>

#include "core/base/source_location.h"
#include "log/log.h"
#include "log/print.h"

namespace bm::common {

namespace detail {
// Starts the guard, writes the fatal line and ends the process with `code`.
[[noreturn]] void fatalExit(int code, std::string_view text, const bm::SourceLocation& where);
// Starts the guard only.
void startExitGuard(int code);
// The panic report of an exception that escaped the main flow, then exit code 125.
[[noreturn]] void panicExit(const std::exception_ptr& error, const bm::SourceLocation& where);
}  // namespace detail

// The values joined as by Println, as the fatal line; then exit `code`.
template <class... Rest>
[[noreturn]] void Fatalln(int code, log::Arg0 first, const Rest&... rest) {
  detail::startExitGuard(code);
  log::PrintBuffer buf;
  log::appendPrintln(buf, first, rest...);
  detail::fatalExit(code, buf, first.where);
}

// The formatted text as the fatal line; then exit `code`.
template <class... Args>
[[noreturn]] void Fatalf(int code, log::Fmt<Args...> f, Args&&... args) {
  detail::startExitGuard(code);
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), f.fmt, std::forward<Args>(args)...);
  detail::fatalExit(code, std::string_view(buf.data(), buf.size()), f.where);
}

// Runs the main flow's body and answers what it answers. An exception escaping it is reported as
// "PANIC:", its value and the stack (a bm::Panic's from its throw, else where it was caught) in
// the fatal line, and the process ends with exit code 125.
//   int main(...) { return common::CatchPanic([&] { ...; return 0; }); }
template <class F>
auto CatchPanic(F&& body, bm::SourceLocation where = bm::SourceLocation::current()) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    detail::panicExit(std::current_exception(), where);
  }
}

}  // namespace bm::common
