// Go's float texts: strconv.FormatFloat (bitSize 64) for 'g', 'e', 'E', 'f' and 'G', with
// precision -1 (the shortest digits that read back to the same value) or a digit count, the %v
// form for fmt call sites, and encoding/json's number form. Pure functions; any thread; no
// locale. Each call allocates its answer.
#pragma once

#include <fmt/format.h>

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

template <>
struct fmt::formatter<bm::text::V> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const bm::text::V& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(bm::text::FormatFloatV(v.x), ctx);
  }
};
