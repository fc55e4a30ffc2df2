// Locale-free ASCII helpers for protocol bytes, and Go's strings.TrimSpace. Nothing here consults
// the C or C++ locale: bytes outside ASCII are left as they are. Pure functions; any thread.
// Returned views point into the argument.
#pragma once

#include <string>
#include <string_view>

namespace bm::text {

constexpr char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The lower-case copy of s (allocates).
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
void lowerAsciiInPlace(std::string& s);
void upperAsciiInPlace(std::string& s);

// Equal ignoring ASCII letter case (no Unicode folding).
constexpr bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

// Go's ASCII white space: '\t', '\n', '\v', '\f', '\r' and ' '.
constexpr bool isSpaceAscii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool isDigitAscii(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}
constexpr bool isHexDigitAscii(char c) { return hexDigitValue(c) >= 0; }

// s without leading and trailing ASCII white space.
std::string_view trimAsciiSpace(std::string_view s);

// Go's unicode.IsSpace.
bool isSpaceUnicode(char32_t r);

// Go's strings.TrimSpace: s without leading and trailing Unicode white space (a byte that is not
// valid UTF-8 is not space). Words that start and end with a printable ASCII byte, nearly all of
// them, are answered without decoding.
std::string_view trimSpaceDecoding(std::string_view s);
inline std::string_view TrimSpace(std::string_view s) {
  if (!s.empty()) {
    const auto first = static_cast<unsigned char>(s.front());
    const auto last = static_cast<unsigned char>(s.back());
    if (first < 0x80 && last < 0x80 && !isSpaceAscii(s.front()) && !isSpaceAscii(s.back())) {
      return s;
    }
  }
  return trimSpaceDecoding(s);
}

}  // namespace bm::text
