// Go's strconv.Quote and the %q form for fmt call sites. Pure functions; any thread.
//
//   fmt::format("open {}", text::Q(path))   // open "/x"
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace bm::text {

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);

// Go's strconv.Quote: a double-quoted literal with \a \b \f \n \r \t \v \" \\, \xNN for control
// bytes, DEL and bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for code points that are not
// printable; printable Unicode is kept as it is.
std::string Quote(std::string_view s);
void appendQuote(std::string& out, std::string_view s);

// Go's strconv.QuoteRune (the %q of a rune).
std::string QuoteRune(char32_t r);

// Go's %q of a text, for fmt: fmt::format("{}", Q(s)). The view must outlive the formatting.
struct Q {
  constexpr explicit Q(std::string_view text) : s(text) {}
  std::string_view s;
};

}  // namespace bm::text

template <>
struct fmt::formatter<bm::text::Q> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const bm::text::Q& q, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(bm::text::Quote(q.s), ctx);
  }
};
