#include "core/text/float.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace bm::text {
namespace {

// Decimal digits d[0..nd) with the decimal point dp digits from the start (Go's decimalSlice).
// nd == 0 is the value zero.
struct Digits {
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Reads the digits of a to_chars scientific text ("d.ddde+XX"), keeping trailing zeros unless
// trim is set. Zero gives nd == 0.
void readScientific(std::string_view s, Digits& out, bool trim) {
  out.nd = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] != '.') {
      out.d[out.nd++] = s[i];
    }
  }
  int exp = 0;
  bool neg = false;
  ++i;  // 'e'
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    ++i;
  }
  for (; i < s.size(); ++i) {
    exp = exp * 10 + (s[i] - '0');
  }
  out.dp = (neg ? -exp : exp) + 1;
  if (trim) {
    while (out.nd > 0 && out.d[out.nd - 1] == '0') {
      --out.nd;
    }
  }
  if (out.nd == 0 || (out.nd == 1 && out.d[0] == '0')) {
    out.nd = 0;
    out.dp = 0;
  }
}

// The digits of |x|: shortest when prec < 0, else prec significant digits (prec >= 1).
void digitsOf(double ax, int prec, Digits& out, bool trim) {
  char buf[900];
  std::to_chars_result r;
  if (prec < 0) {
    r = std::to_chars(buf, buf + sizeof(buf), ax, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), ax, std::chars_format::scientific, prec - 1);
  }
  readScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), out, trim);
}

void fmtE(std::string& out, bool neg, const Digits& d, int prec, char e) {
  if (neg) {
    out.push_back('-');
  }
  out.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) {
      out.push_back('0');
    }
  }
  out.push_back(e);
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

void fmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) {
    out.push_back('-');
  }
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    out.append(d.d, static_cast<size_t>(m));
    for (; m < d.dp; ++m) {
      out.push_back('0');
    }
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

}  // namespace

void appendFloat(std::string& out, double x, char fmt, int prec) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-Inf" : "+Inf";
    return;
  }
  const bool neg = std::signbit(x);
  const double ax = std::fabs(x);
  const bool shortest = prec < 0;
  Digits digs;
  switch (fmt) {
    case 'e':
    case 'E':
      digitsOf(ax, shortest ? -1 : prec + 1, digs, shortest);
      fmtE(out, neg, digs, shortest ? std::max(digs.nd - 1, 0) : prec, fmt);
      return;
    case 'f': {
      if (shortest) {
        digitsOf(ax, -1, digs, true);
        fmtF(out, neg, digs, std::max(digs.nd - digs.dp, 0));
        return;
      }
      // Exact digits, rounded half to even, as Go's.
      std::string buf(static_cast<size_t>(330 + prec), '\0');
      auto r =
          std::to_chars(buf.data(), buf.data() + buf.size(), ax, std::chars_format::fixed, prec);
      if (neg) {
        out.push_back('-');
      }
      out.append(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
      return;
    }
    case 'g':
    case 'G': {
      int p = prec;
      if (shortest) {
        digitsOf(ax, -1, digs, true);
        p = digs.nd;
      } else {
        if (p == 0) {
          p = 1;
        }
        digitsOf(ax, std::min(p, 767), digs, true);
      }
      int eprec = p;
      if (eprec > digs.nd && digs.nd >= digs.dp) {
        eprec = digs.nd;
      }
      if (shortest) {
        eprec = 6;
      }
      const int exp = digs.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (p > digs.nd) {
          p = digs.nd;
        }
        fmtE(out, neg, digs, p - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      if (p > digs.dp) {
        p = digs.nd;
      }
      fmtF(out, neg, digs, std::max(p - digs.dp, 0));
      return;
    }
    default:
      out.push_back('%');
      out.push_back(fmt);
      return;
  }
}

std::string FormatFloat(double x, char fmt, int prec) {
  std::string out;
  appendFloat(out, x, fmt, prec);
  return out;
}

std::string FormatFloatV(double x) { return FormatFloat(x, 'g', -1); }

std::string FormatFloatJSON(double x) {
  if (!std::isfinite(x)) {
    return "null";
  }
  const double ax = std::fabs(x);
  char f = 'f';
  if (ax != 0 && (ax < 1e-6 || ax >= 1e21)) {
    f = 'e';
  }
  std::string out = FormatFloat(x, f, -1);
  if (f == 'e') {
    // clean up e-09 to e-9
    size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

}  // namespace bm::text
