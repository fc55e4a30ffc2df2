// CSV records as Go's encoding/csv Writer writes them with its defaults: fields separated by ',',
// each record ending in "\n". A field is written as it is unless it must be quoted: when it holds
// ',', '"', CR or LF, when it is exactly `\.`, or when its first rune (decoded as Go decodes
// UTF-8: an invalid byte is U+FFFD) is one of Go's unicode.IsSpace code points. Inside quotes only
// '"' is doubled; CR and LF stay as they are. An empty field is written empty.
//
// The writers append to a caller's buffer, so a record costs no allocation when the buffer has
// room. Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace bm::csv {

// Go's unicode.IsSpace: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t r);

// Whether Go's Writer quotes the field.
bool fieldNeedsQuotes(std::string_view field);

// Appends one field, quoted when it needs it.
void appendField(std::string& out, std::string_view field);

// Appends one record: its fields separated by ',', then "\n". O(total field length).
void appendRecord(std::string& out, std::span<const std::string_view> fields);
inline void appendRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  appendRecord(out, std::span<const std::string_view>(fields.begin(), fields.size()));
}

}  // namespace bm::csv
