// Go's Sprint and Sprintln joining for the logger's plain and "ln" forms. The %v of each argument
// and the rule of what counts as a text are the text kit's (core/text/sprint.h); on top of it a
// float is printed as its double, nullptr and a null char pointer as "<nil>", an enum without a
// formatter as its number, and any std::chrono duration as a Duration ("1.5s").
//
// appendPrint puts a blank between two arguments only when neither is a text (Sprint);
// appendPrintln puts a blank between every two and ends with a newline (Sprintln).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/source_location.h"
#include "core/base/time.h"
#include "core/text/sprint.h"

namespace bm::log {

using PrintBuffer = std::string;

namespace detail {

template <class T>
inline constexpr bool kIsText = text::detail::TextLike<T>;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace detail

// Appends Go's %v of `v`.
template <class T>
void appendValue(PrintBuffer& out, const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    out += v == nullptr ? std::string_view("<nil>") : std::string_view(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_floating_point_v<U>) {
    text::appendValue(out, static_cast<double>(v));
  } else if constexpr (detail::IsDuration<U>::value) {
    text::appendValue(out, Duration(std::chrono::duration_cast<Duration>(v)));
  } else if constexpr (std::is_enum_v<U> && !fmt::is_formattable<U>::value) {
    text::appendValue(out, static_cast<std::underlying_type_t<U>>(v));
  } else {
    text::appendValue(out, v);
  }
}
// The first argument of a plain or "ln" form, type-erased, with the caller's location. Holds a
// pointer to the argument: valid only within the call's full expression.
struct PrintArg {
  template <class T>
  PrintArg(const T& v,  // NOLINT(google-explicit-constructor): implicit by design
           bm::SourceLocation loc = bm::SourceLocation::current())
      : value(&v),
        append(
            [](PrintBuffer& out, const void* p) { appendValue(out, *static_cast<const T*>(p)); }),
        is_text(detail::kIsText<std::remove_cv_t<T>>),
        where(loc) {}

  const void* value;
  void (*append)(PrintBuffer&, const void*);
  bool is_text;
  bm::SourceLocation where;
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
  return buf;
}
template <class... Args>
std::string sprintln(const Args&... args) {
  PrintBuffer buf;
  appendPrintln(buf, args...);
  return buf;
}

}  // namespace bm::log
