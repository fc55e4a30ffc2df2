// Go's strconv parsing (ParseBool, ParseInt, ParseUint, ParseFloat) with Go's accepted spellings
// and error texts: `strconv.ParseInt: parsing "x": invalid syntax`, `... value out of range`,
// `... invalid base N`, `... invalid bit size N`. Pure functions; any thread; no locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace bm::text {

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBool(std::string_view s);

// base 0 reads Go's prefixes (0x, 0o, 0b, a leading 0 for octal) and allows '_' between digits
// and after a prefix; base 2 to 36 reads plain digits. bitSize 0 means 64.
Result<int64_t> ParseInt(std::string_view s, int base, int bitSize);
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize);

// Decimal and exponent forms, hexadecimal floats (0x1.8p3, exponent required), "inf",
// "infinity" and "nan" in any letter case (inf and infinity with an optional sign), and '_'
// between digits. bitSize 32 rounds to float; anything else reads a double. An out-of-range
// value fails with "value out of range" (Go answers ±Inf with it); underflow is not an error.
Result<double> ParseFloat(std::string_view s, int bitSize);

// The kind of a strconv error, as Go's flag package maps it.
enum class NumErrorKind { kNone, kSyntax, kRange, kOther };
NumErrorKind numErrorKind(const Error& e);

// The flag package's text for a failed numeric value: "parse error" for a syntax error, "value
// out of range" for a range error, otherwise the error's own text.
std::string flagNumErrorText(const Error& e);

// Go's strconv.FormatInt / FormatUint for base 2 to 36 (lower-case letters); Itoa is base 10.
std::string FormatInt(int64_t v, int base);
std::string FormatUint(uint64_t v, int base);
std::string Itoa(int64_t v);

}  // namespace bm::text
