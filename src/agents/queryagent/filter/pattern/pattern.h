// Vetoes samples by their text: dropped when the blacklist matches anywhere in it, or when a
// whitelist is set and does not match anywhere in it. O(text) per event; in the task's chain it
// runs only on events already chosen as samples.
#pragma once

#include <optional>
#include <string_view>

#include "agents/queryagent/filter/filter.h"
#include "core/base/result.h"
#include "core/regex/regex.h"

namespace bm::queryagent::filter::pattern {

class PatternFilter final : public Filter {
 public:
  PatternFilter(std::optional<regex::Regexp> whitelist, std::optional<regex::Regexp> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}

  Result Check(bm::Time now, const Event& e, Result r) override;

 private:
  std::optional<regex::Regexp> whitelist_;
  std::optional<regex::Regexp> blacklist_;
};

// Compiles each non-empty text ("Invalid whitelist pattern: " or "Invalid blacklist pattern: "
// and the compiler's message when one fails); an empty text leaves that list absent, and a dummy
// stands for two empty texts.
bm::Result<FilterPtr> New(std::string_view whitelist, std::string_view blacklist);

}  // namespace bm::queryagent::filter::pattern
