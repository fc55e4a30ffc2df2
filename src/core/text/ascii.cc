#include "core/text/ascii.h"

#include "core/text/utf8.h"

namespace bm::text {

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  lowerAsciiInPlace(out);
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  upperAsciiInPlace(out);
  return out;
}

void lowerAsciiInPlace(std::string& s) {
  for (char& c : s) {
    c = toLowerAscii(c);
  }
}

void upperAsciiInPlace(std::string& s) {
  for (char& c : s) {
    c = toUpperAscii(c);
  }
}

std::string_view trimAsciiSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isSpaceAscii(s[b])) {
    ++b;
  }
  while (e > b && isSpaceAscii(s[e - 1])) {
    --e;
  }
  return s.substr(b, e - b);
}

bool isSpaceUnicode(char32_t r) {
  if (r <= 0xFF) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

std::string_view trimSpaceDecoding(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = decodeRune(s);
    if (r.width == 1 && r.rune == kRuneError) {
      break;
    }
    if (!isSpaceUnicode(r.rune)) {
      break;
    }
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    DecodedRune r = decodeLastRune(s);
    if (r.width == 1 && r.rune == kRuneError) {
      break;
    }
    if (!isSpaceUnicode(r.rune)) {
      break;
    }
    s.remove_suffix(r.width);
  }
  return s;
}

}  // namespace bm::text
