// Settings shared by the digest algorithms, pushed in from options by the start-up on the main
// flow before any decoder runs: collapsible identifier prefixes, stop words, the tag allow and deny
// lists and the tag delimiters. Also declares Tag, one query tag of a query event.
//
// The prefix and stop-word lists are written before readers start and need no lock; the two tag
// sets share one mutex. Getters answer copies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace bm::digest {

// One query tag.
struct Tag {
  std::string Name;
  std::string Value;

  bool operator==(const Tag&) const = default;
};

// Collapsible identifier prefixes (option `digest-pfx-collapse`), in order; each entry copied.
void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);
std::vector<std::string> GetCollapsibleIdPrefix();

// Digest stop words (option `digest-stopwords`); a new call replaces the list.
void SetStopwords(const std::vector<std::string>& words);
std::vector<std::string> GetStopwords();

// Tag deny and allow lists (options `tag-denylist`, `tag-allowlist`): the set of the non-empty
// names, absent when there is none. A new call replaces the set.
void SetDenylistedTags(const std::vector<std::string>& names);
void SetAllowlistedTags(const std::vector<std::string>& names);
std::optional<std::set<std::string>> GetDenylistedTags();
std::optional<std::set<std::string>> GetAllowlistedTags();

// The byte table of the digesters: every white-space byte becomes a blank and every upper-case
// ASCII letter its lower-case form; every other byte maps to itself.
const std::array<uint8_t, 256>& ByteTable();

// The value of option `tag-delimiters`: at most two bytes, padded with blanks to two.
class delimitersFlag {
 public:
  delimitersFlag() = default;
  explicit delimitersFlag(std::string_view initial) { (void)Set(initial); }

  // Refuses a text longer than 2 bytes with "too many delimiters provided".
  Status Set(std::string_view value);
  const std::string& String() const { return value_; }

 private:
  std::string value_;
};

// The default of `tag-delimiters`.
inline constexpr std::string_view kDefaultTagDelimiters = "= ";

}  // namespace bm::digest
