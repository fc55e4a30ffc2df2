// Process-wide tag settings of the query-tag path: the sets of tag names taken or refused by the
// tag task (filled by the start-up from `tag-allowlist` and `tag-denylist`) and the
// `disable-tagging` switch (set by the start-up from its option; the tag-rate reaction may switch
// it on at run time, after which it stays on).
//
// Any thread may call these. The sets are replaced whole under a mutex and handed out as shared
// snapshots that never change, so a reader may keep one as long as it likes; the switch is an
// atomic read at every use.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bm::dbagent {

// One query tag on its way to the tag task: the query it belongs to and the tag's name and value.
struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;

  bool operator==(const QueryTag&) const = default;
};

using TagNameSet = std::set<std::string, std::less<>>;

// `allowedTagNames` and `deniedTagNames`: empty until set; a new call replaces the set.
void SetAllowedTagNames(const std::vector<std::string>& names);
void SetDeniedTagNames(const std::vector<std::string>& names);
std::shared_ptr<const TagNameSet> AllowedTagNames();
std::shared_ptr<const TagNameSet> DeniedTagNames();

// Whether the tag task takes a tag named `key`: with a non-empty allow set only the names it holds
// (the deny set is then not consulted), otherwise every name the deny set does not hold.
bool TagNameTaken(const TagNameSet& allowed, const TagNameSet& denied, std::string_view key);

// The `disable-tagging` switch.
void SetDisableTagging(bool on);
bool TaggingDisabled();

}  // namespace bm::dbagent
