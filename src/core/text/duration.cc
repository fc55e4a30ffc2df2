#include "core/text/duration.h"

#include <cstdint>

#include "core/text/utf8.h"

namespace bm::text {
namespace {

// Writes the fraction of v/10^prec without trailing zeros (and without the '.' when it is
// zero) at the end of buf before w; answers the new start and v/10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

constexpr uint64_t k1e63 = uint64_t{1} << 63;

uint64_t unitOf(std::string_view u) {
  if (u == "ns") {
    return 1;
  }
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
    return 1000;
  }
  if (u == "ms") {
    return 1000 * 1000;
  }
  if (u == "s") {
    return 1000 * 1000 * 1000;
  }
  if (u == "m") {
    return uint64_t{60} * 1000 * 1000 * 1000;
  }
  if (u == "h") {
    return uint64_t{3600} * 1000 * 1000 * 1000;
  }
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof(buf);
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) {
    u = 0 - u;
  }
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - w);
}

std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      size_t width = 1;
      if (c >= 0x80) {
        DecodedRune r = decodeRune(s.substr(i));
        width = r.width;
      }
      for (size_t j = 0; j < width; ++j) {
        auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Err("time: invalid duration " + timeQuote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return Duration(0);
  }
  if (s.empty()) {
    return invalid();
  }
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || isDigit(s[0]))) {
      return invalid();
    }
    // The integer part; an overflow is an invalid duration.
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > k1e63 / 10) {
        return invalid();
      }
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > k1e63) {
        return invalid();
      }
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      // The fraction: digits past the precision of uint64 are dropped.
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) {
          continue;
        }
        if (f > (k1e63 - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > k1e63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) {
      return invalid();
    }
    size_t k = 0;
    for (; k < s.size(); ++k) {
      if (s[k] == '.' || isDigit(s[k])) {
        break;
      }
    }
    if (k == 0) {
      return Err("time: missing unit in duration " + timeQuote(orig));
    }
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = unitOf(u);
    if (unit == 0) {
      return Err("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig));
    }
    if (v > k1e63 / unit) {
      return invalid();
    }
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > k1e63) {
        return invalid();
      }
    }
    d += v;
    if (d > k1e63) {
      return invalid();
    }
  }
  if (neg) {
    return Duration(static_cast<int64_t>(0 - d));
  }
  if (d > k1e63 - 1) {
    return invalid();
  }
  return Duration(static_cast<int64_t>(d));
}

}  // namespace bm::text
