#include "core/text/sprint.h"

#include "core/text/utf8.h"

namespace bm::text {

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).width);
    ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = runeCount(s);
  if (n < width) {
    out.append(width - n, ' ');
  }
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t n = runeCount(s);
  std::string out;
  if (n < width) {
    out.append(width - n, ' ');
  }
  out += s;
  return out;
}

std::string Rune(char32_t r) {
  std::string out;
  appendRune(out, r);
  return out;
}

namespace {

std::string hexOf(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

}  // namespace

std::string Hex(std::string_view bytes) { return hexOf(bytes, "0123456789abcdef"); }
std::string HexUpper(std::string_view bytes) { return hexOf(bytes, "0123456789ABCDEF"); }

}  // namespace bm::text
