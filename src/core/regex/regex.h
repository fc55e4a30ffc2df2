// Regular expressions for operator-given patterns (the audit, whitelist and blacklist patterns of
// the sample filters): RE2 under the rules of Go's regexp package, so a pattern behaves as it
// would in the agents written in Go. Leftmost-first, match anywhere unless anchored, no
// back-references; `\C` (any byte) is refused as Go refuses it, and RE2's memory budget is raised
// so that patterns Go compiles are not refused for size.
//
// Go reads a text that is not valid UTF-8 with every invalid byte as U+FFFD; RE2 would see the raw
// bytes. Matching therefore checks the text (ASCII fast path) and, only when it is invalid, copies
// it with each invalid byte replaced by U+FFFD into a per-thread buffer that is reused from call to
// call. A valid text is matched in place: the common case copies and allocates nothing.
//
// A compiled Regexp is immutable and may be used by any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace re2 {
class RE2;
}

namespace bm::regex {

class Regexp {
 public:
  // Compiles the pattern; the error text is the compiler's message (RE2's wording, or
  // "invalid escape sequence: `\C`").
  static bm::Result<Regexp> Compile(std::string_view pattern);

  // True when the pattern matches anywhere in text (read as Go reads it). O(text).
  bool MatchString(std::string_view text) const;

  // The pattern as given.
  const std::string& String() const;

 private:
  explicit Regexp(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}

  std::shared_ptr<const re2::RE2> re_;
};

// True when s is valid UTF-8 under Go's rules (no overlong forms, no surrogates, nothing past
// U+10FFFF). Eight ASCII bytes at a time where it can.
bool ValidUTF8(std::string_view s);

// s itself when it is valid UTF-8; otherwise a copy in buf with each byte that does not start a
// valid sequence replaced by U+FFFD (EF BF BD), answered as a view of buf. buf keeps its capacity,
// so a reused buffer stops allocating once it is large enough.
std::string_view SanitizeUTF8(std::string_view s, std::string& buf);

}  // namespace bm::regex
