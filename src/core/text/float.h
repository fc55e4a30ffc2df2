// Go's float texts: strconv.FormatFloat (bitSize 64) for 'g', 'e', 'E', 'f' and 'G', with
// precision -1 (the shortest digits that read back to the same value) or a digit count, the %v
// form for fmt call sites, and encoding/json's number form. Pure functions; any thread; no
// locale. Each call allocates its answer.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace bm::text {

// As Go's strconv.FormatFloat(x, fmt, prec, 64): "+Inf", "-Inf", "NaN"; -0 keeps its sign.
// An unknown fmt letter answers "%" followed by the letter, as Go does.
std::string FormatFloat(double x, char fmt, int prec);
void appendFloat(std::string& out, double x, char fmt, int prec);

// Go's %v of a float64 (the same as FormatFloat(x, 'g', -1)): 1e+06, 100000, 1e-05, 0.0001.
std::string FormatFloatV(double x);

// Go's encoding/json form of a float64: shortest digits, exponent only below 1e-6 or from 1e21
// on, with a one-digit exponent kept short (1e-07 becomes 1e-7). NaN and infinities, which Go
// refuses to encode, answer "null".
std::string FormatFloatJSON(double x);

// Go's %v of a float for fmt: fmt::format("{}", V(x)).
struct V {
  double x;
};

}  // namespace bm::text

// Spec: [<>^][0][width][.prec][e|E|f|g|G], as Go's verbs: {} is %v, {:.1f} is %.1f, {:e} is %e
// (precision 6, as Go), {:08.3f} is %08.3f (zeros after the sign; none for Inf and NaN). Numbers
// are right-aligned unless '<' is given.
template <>
struct fmt::formatter<bm::text::V> {
  char align_ = '>';
  bool zero_ = false;
  int width_ = 0;
  int prec_ = -1;
  char type_ = 'v';

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    auto end = ctx.end();
    if (it != end && (*it == '<' || *it == '>' || *it == '^')) {
      align_ = *it++;
    }
    if (it != end && *it == '0') {
      zero_ = true;
      ++it;
    }
    while (it != end && *it >= '0' && *it <= '9') {
      width_ = width_ * 10 + (*it++ - '0');
    }
    if (it != end && *it == '.') {
      ++it;
      prec_ = 0;
      while (it != end && *it >= '0' && *it <= '9') {
        prec_ = prec_ * 10 + (*it++ - '0');
      }
    }
    if (it != end && (*it == 'e' || *it == 'E' || *it == 'f' || *it == 'g' || *it == 'G')) {
      type_ = *it++;
    }
    if (it != end && *it != '}') {
      throw fmt::format_error("invalid format for text::V");
    }
    return it;
  }

  template <class Ctx>
  auto format(const bm::text::V& v, Ctx& ctx) const {
    char f = type_ == 'v' ? 'g' : type_;
    int p = prec_;
    if (p < 0 && (f == 'e' || f == 'E' || f == 'f')) {
      p = 6;
    }
    std::string s = bm::text::FormatFloat(v.x, f, p);
    auto w = static_cast<size_t>(width_);
    if (s.size() < w) {
      size_t pad = w - s.size();
      bool special = s.back() == 'f' || s.back() == 'N';  // Inf, NaN
      if (zero_ && !special && align_ == '>') {
        size_t at = (s[0] == '-' || s[0] == '+') ? 1 : 0;
        s.insert(at, pad, '0');
      } else if (align_ == '<') {
        s.append(pad, ' ');
      } else if (align_ == '^') {
        s.insert(0, pad / 2, ' ');
        s.append(pad - pad / 2, ' ');
      } else {
        s.insert(0, pad, ' ');
      }
    }
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
