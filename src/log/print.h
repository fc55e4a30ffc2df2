// Go's Sprint and Sprintln joining for the logger's plain and "ln" forms, with Go's %v of each
// argument: texts as they are, bool as true/false, integers in decimal, floats in their shortest
// form ("1e+06"), durations as "1.5s", errors as their text, nullptr as "<nil>", enums without a
// formatter as their number, anything else through its fmt formatter.
//
// appendPrint puts a blank between two arguments only when neither is a text (Sprint);
// appendPrintln puts a blank between every two and ends with a newline (Sprintln).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/result.h"
#include "core/base/time.h"
#include "core/text/duration.h"
#include "core/text/float.h"

namespace bm::log {

using PrintBuffer = fmt::memory_buffer;

namespace detail {

template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> ||
                                std::is_same_v<T, std::string_view> ||
                                std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                                std::is_same_v<T, char> ||
                                (std::is_array_v<T> &&
                                 std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

inline void appendText(PrintBuffer& out, std::string_view s) { out.append(s); }

}  // namespace detail

// Appends Go's %v of `v`.
template <class T>
void appendValue(PrintBuffer& out, const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, char>) {
    out.push_back(v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    detail::appendText(out, v == nullptr ? std::string_view("<nil>") : std::string_view(v));
  } else if constexpr (detail::kIsText<U>) {
    detail::appendText(out, std::string_view(v));
  } else if constexpr (std::is_same_v<U, bool>) {
    detail::appendText(out, v ? "true" : "false");
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    detail::appendText(out, "<nil>");
  } else if constexpr (std::is_floating_point_v<U>) {
    detail::appendText(out, text::FormatFloatV(static_cast<double>(v)));
  } else if constexpr (std::is_integral_v<U>) {
    fmt::format_to(
        std::back_inserter(out), "{}",
        static_cast<std::conditional_t<std::is_signed_v<U>, long long, unsigned long long>>(v));
  } else if constexpr (detail::IsDuration<U>::value) {
    detail::appendText(out, text::FormatDuration(std::chrono::duration_cast<Duration>(v)));
  } else if constexpr (std::is_same_v<U, Error>) {
    detail::appendText(out, v.text());
  } else if constexpr (std::is_enum_v<U> && !fmt::is_formattable<U>::value) {
    appendValue(out, static_cast<std::underlying_type_t<U>>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The first argument of a plain or "ln" form, type-erased, with the caller's location. Holds a
// pointer to the argument: valid only within the call's full expression.
struct PrintArg {
  template <class T>
  PrintArg(const T& v,  // NOLINT(google-explicit-constructor): implicit by design
           std::source_location loc = std::source_location::current())
      : value(&v),
        append(
            [](PrintBuffer& out, const void* p) { appendValue(out, *static_cast<const T*>(p)); }),
        is_text(detail::kIsText<std::remove_cv_t<T>>),
        where(loc) {}

  const void* value;
  void (*append)(PrintBuffer&, const void*);
  bool is_text;
  std::source_location where;
};

// Go's Sprint of the arguments, appended to `out`.
template <class... Rest>
void appendPrint(PrintBuffer& out, const PrintArg& first, const Rest&... rest) {
  first.append(out, first.value);
  [[maybe_unused]] bool prev_text = first.is_text;
  (
      [&] {
        constexpr bool kText = detail::kIsText<std::remove_cv_t<Rest>>;
        if (!kText && !prev_text) {
          out.push_back(' ');
        }
        appendValue(out, rest);
        prev_text = kText;
      }(),
      ...);
}
inline void appendPrint(PrintBuffer& /*out*/) {}

// Go's Sprintln of the arguments, appended to `out`.
template <class... Rest>
void appendPrintln(PrintBuffer& out, const PrintArg& first, const Rest&... rest) {
  first.append(out, first.value);
  (
      [&] {
        out.push_back(' ');
        appendValue(out, rest);
      }(),
      ...);
  out.push_back('\n');
}
inline void appendPrintln(PrintBuffer& out) { out.push_back('\n'); }

// The same as texts, for tests and for callers that need the joined text itself.
template <class... Args>
std::string sprint(const Args&... args) {
  PrintBuffer buf;
  appendPrint(buf, args...);
  return fmt::to_string(buf);
}
template <class... Args>
std::string sprintln(const Args&... args) {
  PrintBuffer buf;
  appendPrintln(buf, args...);
  return fmt::to_string(buf);
}

}  // namespace bm::log
