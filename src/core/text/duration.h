// Go's time.Duration texts: String ("1h0m0s", "1.5ms", "3µs", "0s") and ParseDuration with
// Go's error texts (`time: invalid duration "x"`, `time: missing unit in duration "30"`,
// `time: unknown unit "x" in duration "1x"`). Pure functions; any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/time.h"

namespace bm::text {

std::string FormatDuration(Duration d);
Result<Duration> ParseDuration(std::string_view s);

// Go's %v of a duration, for fmt: fmt::format("took {}", D(d)).
struct D {
  Duration d;
};

// The quoting of Go's time package in its error texts: bytes below 0x20 and every byte of a
// non-ASCII character become \xNN; '"' and '\\' are backslashed.
std::string timeQuote(std::string_view s);

}  // namespace bm::text

template <>
struct fmt::formatter<bm::text::D> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const bm::text::D& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(bm::text::FormatDuration(v.d), ctx);
  }
};
