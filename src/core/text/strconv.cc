#include "core/text/strconv.h"

#include <locale.h>
#include <stdlib.h>

#include <bit>
#include <cerrno>
#include <clocale>
#include <cmath>

#include "core/text/ascii.h"
#include "core/text/quote.h"

namespace bm::text {
namespace {

constexpr std::string_view kSyntaxText = "invalid syntax";
constexpr std::string_view kRangeText = "value out of range";

tl::unexpected<Error> numError(std::string_view fn, std::string_view num, std::string_view what) {
  std::string t = "strconv.";
  t += fn;
  t += ": parsing ";
  appendQuote(t, num);
  t += ": ";
  t += what;
  return Err(std::move(t));
}

// Go's underscoreOK: '_' only between digits, or between a base prefix and a digit.
bool underscoreOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (toLowerAscii(s[1]) == 'b' || toLowerAscii(s[1]) == 'o' || toLowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = toLowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = toLowerAscii(c);
    if (isDigitAscii(c) || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

enum class UintStatus { kOk, kSyntax, kRange, kBase, kBitSize };

// Go's ParseUint, answering the status and (for a range error) the largest value.
UintStatus parseUintRaw(std::string_view s, int base, int bitSize, uint64_t& out) {
  out = 0;
  if (s.empty()) {
    return UintStatus::kSyntax;
  }
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      char l = s.size() >= 3 ? toLowerAscii(s[1]) : '\0';
      if (l == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (l == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (l == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return UintStatus::kBase;
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return UintStatus::kBitSize;
  }
  const uint64_t b = static_cast<uint64_t>(base);
  const uint64_t cutoff = UINT64_MAX / b + 1;
  const uint64_t maxVal = bitSize == 64 ? UINT64_MAX : (uint64_t{1} << bitSize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    char l = toLowerAscii(c);
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (isDigitAscii(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return UintStatus::kSyntax;
    }
    if (d >= static_cast<unsigned>(base)) {
      return UintStatus::kSyntax;
    }
    if (n >= cutoff) {
      out = maxVal;
      return UintStatus::kRange;
    }
    n *= b;
    uint64_t n1 = n + d;
    if (n1 < n || n1 > maxVal) {
      out = maxVal;
      return UintStatus::kRange;
    }
    n = n1;
  }
  if (underscores && !underscoreOk(s0)) {
    return UintStatus::kSyntax;
  }
  out = n;
  return UintStatus::kOk;
}

tl::unexpected<Error> uintError(UintStatus st, std::string_view fn, std::string_view s0, int base,
                                int bitSize) {
  switch (st) {
    case UintStatus::kRange:
      return numError(fn, s0, kRangeText);
    case UintStatus::kBase:
      return numError(fn, s0, "invalid base " + Itoa(base));
    case UintStatus::kBitSize:
      return numError(fn, s0, "invalid bit size " + Itoa(bitSize));
    default:
      return numError(fn, s0, kSyntaxText);
  }
}

size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    if (toLowerAscii(s[i]) != prefix[i]) {
      return i;
    }
  }
  return n;
}

// Go's special(): inf, infinity (signed) and nan. Answers the length consumed, 0 for none.
size_t special(std::string_view s, double& f) {
  if (s.empty()) {
    return 0;
  }
  double sign = 1;
  size_t nsign = 0;
  char c = s[0];
  if (c == '+' || c == '-') {
    sign = c == '-' ? -1 : 1;
    nsign = 1;
    s.remove_prefix(1);
    c = 'i';
  }
  if (c == 'i' || c == 'I') {
    size_t n = commonPrefixLenIgnoreCase(s, "infinity");
    if (n > 3 && n < 8) {
      n = 3;
    }
    if (n == 3 || n == 8) {
      f = sign * HUGE_VAL;
      return nsign + n;
    }
  } else if (c == 'n' || c == 'N') {
    if (commonPrefixLenIgnoreCase(s, "nan") == 3) {
      // Go's math.NaN() bit pattern, so that parsed values match Go's to the bit.
      f = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
      return 3;
    }
  }
  return 0;
}

// Go's readFloat syntax: answers the length of the number at the start of s, 0 when there is
// none. hex is set for a hexadecimal float.
size_t scanFloat(std::string_view s, bool& hex, bool& underscores) {
  size_t i = 0;
  hex = false;
  underscores = false;
  if (i >= s.size()) {
    return 0;
  }
  if (s[i] == '+' || s[i] == '-') {
    ++i;
  }
  char expChar = 'e';
  if (i + 2 < s.size() && s[i] == '0' && toLowerAscii(s[i + 1]) == 'x') {
    i += 2;
    expChar = 'p';
    hex = true;
  }
  bool sawdot = false;
  bool sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = toLowerAscii(c);
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) {
        break;
      }
      sawdot = true;
      continue;
    }
    if (isDigitAscii(c) || (hex && l >= 'a' && l <= 'f')) {
      sawdigits = true;
      continue;
    }
    break;
  }
  if (!sawdigits) {
    return 0;
  }
  if (i < s.size() && toLowerAscii(s[i]) == expChar) {
    ++i;
    if (i >= s.size()) {
      return 0;
    }
    if (s[i] == '+' || s[i] == '-') {
      ++i;
    }
    if (i >= s.size() || !isDigitAscii(s[i])) {
      return 0;
    }
    for (; i < s.size() && (isDigitAscii(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      }
    }
  } else if (hex) {
    return 0;
  }
  if (underscores && !underscoreOk(s.substr(0, i))) {
    return 0;
  }
  return i;
}

locale_t cLocale() {
  static locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return numError("ParseBool", s, kSyntaxText);
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  uint64_t v;
  UintStatus st = parseUintRaw(s, base, bitSize, v);
  if (st != UintStatus::kOk) {
    return uintError(st, "ParseUint", s, base, bitSize);
  }
  return v;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  if (s.empty()) {
    return numError("ParseInt", s, kSyntaxText);
  }
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un;
  UintStatus st = parseUintRaw(s, base, bitSize, un);
  if (st != UintStatus::kOk && st != UintStatus::kRange) {
    return uintError(st, "ParseInt", s0, base, bitSize);
  }
  if (bitSize == 0) {
    bitSize = 64;
  }
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && un >= cutoff) {
    return numError("ParseInt", s0, kRangeText);
  }
  if (neg && un > cutoff) {
    return numError("ParseInt", s0, kRangeText);
  }
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

Result<double> ParseFloat(std::string_view s, int bitSize) {
  double sp;
  size_t n = special(s, sp);
  if (n != 0) {
    if (n != s.size()) {
      return numError("ParseFloat", s, kSyntaxText);
    }
    if (bitSize == 32) {
      sp = static_cast<double>(static_cast<float>(sp));
    }
    return sp;
  }
  bool hex;
  bool underscores;
  n = scanFloat(s, hex, underscores);
  if (n == 0 || n != s.size()) {
    return numError("ParseFloat", s, kSyntaxText);
  }
  // The syntax is Go's; the conversion (correctly rounded in both directions) is the C
  // library's, in the C locale so that the decimal point is always '.'.
  std::string buf;
  buf.reserve(s.size());
  for (char c : s) {
    if (c != '_') {
      buf.push_back(c);
    }
  }
  errno = 0;
  char* end = nullptr;
  double v;
  if (bitSize == 32) {
    v = static_cast<double>(::strtof_l(buf.c_str(), &end, cLocale()));
  } else {
    v = ::strtod_l(buf.c_str(), &end, cLocale());
  }
  if (end != buf.c_str() + buf.size()) {
    return numError("ParseFloat", s, kSyntaxText);
  }
  if (errno == ERANGE && std::isinf(v)) {
    return numError("ParseFloat", s, kRangeText);
  }
  return v;
}

NumErrorKind numErrorKind(const Error& e) {
  std::string_view t = e.text();
  if (t.rfind("strconv.", 0) != 0) {
    return NumErrorKind::kNone;
  }
  auto ends = [&](std::string_view suffix) {
    return t.size() >= suffix.size() + 2 && t.substr(t.size() - suffix.size()) == suffix &&
           t.substr(t.size() - suffix.size() - 2, 2) == ": ";
  };
  if (ends(kSyntaxText)) {
    return NumErrorKind::kSyntax;
  }
  if (ends(kRangeText)) {
    return NumErrorKind::kRange;
  }
  return NumErrorKind::kOther;
}

std::string flagNumErrorText(const Error& e) {
  switch (numErrorKind(e)) {
    case NumErrorKind::kSyntax:
      return "parse error";
    case NumErrorKind::kRange:
      return std::string(kRangeText);
    default:
      return e.text();
  }
}

std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) {
    base = 10;
  }
  char buf[65];
  size_t i = sizeof(buf);
  const auto b = static_cast<uint64_t>(base);
  do {
    buf[--i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % b];
    v /= b;
  } while (v != 0);
  return std::string(buf + i, sizeof(buf) - i);
}

std::string FormatInt(int64_t v, int base) {
  if (v < 0) {
    return "-" + FormatUint(0 - static_cast<uint64_t>(v), base);
  }
  return FormatUint(static_cast<uint64_t>(v), base);
}

std::string Itoa(int64_t v) { return FormatInt(v, 10); }

}  // namespace bm::text
