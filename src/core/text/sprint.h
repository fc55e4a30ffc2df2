// Go's %v forms and Sprint/Sprintln spacing for fmt-based call sites.
//
//   appendValue(out, x) writes Go's %v of x: texts (and a C++ char, unlike a Go rune) as they
//   are, bool as true/false, integers in decimal, double in the shortest 'g' form (1e+06), Duration
//   as "1h0m0s", Error as its text, an ok Status or an empty optional as "<nil>", sequences as "[a
//   b]", maps as "map[k:v]" in key order (Go sorts map keys when printing), anything else through
//   fmt's "{}". Sprint puts a blank between two operands only when neither is a text; Sprintln puts
//   one between all and ends with a newline. fmt::format("bindings {}", Val(list)) writes %v of a
//   value inside a compile-time checked format; QList(list) writes %q of a list of texts (["a"
//   "b"]); PadRight/PadLeft pad by runes as Go's %-27s/%27s do (fmt's own width counts wide
//   characters twice); Rune(r) is %c; Hex is %x of bytes.
//
// Pure functions; any thread. Everything allocates its answer.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/result.h"
#include "core/base/time.h"
#include "core/text/duration.h"
#include "core/text/float.h"
#include "core/text/quote.h"

namespace bm::text {

namespace detail {

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char>;

template <class T>
concept MapLike = std::ranges::range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept SeqLike = std::ranges::range<T> && !TextLike<T> && !MapLike<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <class T>
void appendValue(std::string& out, const T& v);

namespace detail {

template <class K>
bool mapKeyLess(const K& a, const K& b) {
  return a < b;
}

}  // namespace detail

template <class T>
void appendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, char>) {
    out.push_back(v);
  } else if constexpr (detail::TextLike<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_same_v<T, double>) {
    appendFloat(out, v, 'g', -1);
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(std::is_same_v<T, double>, "Go's %v of float32 is not provided: use double");
  } else if constexpr (std::is_same_v<T, Duration>) {
    out += FormatDuration(v);
  } else if constexpr (std::is_same_v<T, Error>) {
    out += v.text();
  } else if constexpr (std::is_same_v<T, Status>) {
    out += v.has_value() ? std::string_view("<nil>") : std::string_view(v.error().text());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.has_value()) {
      appendValue(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (detail::MapLike<T>) {
    using Entry = const typename T::value_type*;
    std::vector<Entry> entries;
    for (const auto& e : v) {
      entries.push_back(&e);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](Entry a, Entry b) { return detail::mapKeyLess(a->first, b->first); });
    out += "map[";
    bool first = true;
    for (Entry e : entries) {
      if (!first) {
        out.push_back(' ');
      }
      first = false;
      appendValue(out, e->first);
      out.push_back(':');
      appendValue(out, e->second);
    }
    out.push_back(']');
  } else if constexpr (detail::SeqLike<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) {
        out.push_back(' ');
      }
      first = false;
      appendValue(out, e);
    }
    out.push_back(']');
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Go's %v of v.
template <class T>
std::string ValueText(const T& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

// Go's fmt.Sprint.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool prevString = true;  // no blank before the first operand
  bool first = true;
  auto one = [&](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    constexpr bool isString = detail::TextLike<T>;
    if (!first && !isString && !prevString) {
      out.push_back(' ');
    }
    appendValue(out, a);
    prevString = isString;
    first = false;
  };
  (one(args), ...);
  (void)one;
  return out;
}

// Go's fmt.Sprintln.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& a) {
    if (!first) {
      out.push_back(' ');
    }
    appendValue(out, a);
    first = false;
  };
  (one(args), ...);
  (void)one;
  out.push_back('\n');
  return out;
}

// %v of any value inside a fmt format: fmt::format("{}", Val(x)). Holds a reference: use it
// within the one format call.
template <class T>
struct ValRef {
  const T& v;
};
template <class T>
ValRef<T> Val(const T& v) {
  return ValRef<T>{v};
}

// %q of a list of texts: ["a" "b"].
template <class R>
std::string QList(const R& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& s : items) {
    if (!first) {
      out.push_back(' ');
    }
    first = false;
    appendQuote(out, std::string_view(s));
  }
  out.push_back(']');
  return out;
}

// Go's %-Ns and %Ns: pads with blanks to width runes (UTF-8 code points, each invalid byte one).
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);
size_t runeCount(std::string_view s);

// Go's %c: the UTF-8 form of r (U+FFFD for a surrogate or a value past U+10FFFF).
std::string Rune(char32_t r);

// Go's %x and %X of a text or byte string: two hex digits per byte.
std::string Hex(std::string_view bytes);
std::string HexUpper(std::string_view bytes);

}  // namespace bm::text

template <class T>
struct fmt::formatter<bm::text::ValRef<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const bm::text::ValRef<T>& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(bm::text::ValueText(r.v), ctx);
  }
};
