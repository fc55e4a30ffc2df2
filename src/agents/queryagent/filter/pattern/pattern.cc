#include "agents/queryagent/filter/pattern/pattern.h"

namespace bm::queryagent::filter::pattern {

Result PatternFilter::Check(bm::Time, const Event& e, Result r) {
  const std::string_view text = e.Text();
  if (blacklist_ && blacklist_->MatchString(text)) {
    return r | kDrop;
  }
  if (whitelist_ && !whitelist_->MatchString(text)) {
    return r | kDrop;
  }
  return r;
}

bm::Result<FilterPtr> New(std::string_view whitelist, std::string_view blacklist) {
  if (whitelist.empty() && blacklist.empty()) {
    return Dummy();
  }
  std::optional<regex::Regexp> white, black;
  if (!whitelist.empty()) {
    auto re = regex::Regexp::Compile(whitelist);
    if (!re) {
      return Err("Invalid whitelist pattern: " + re.error().text());
    }
    white = std::move(*re);
  }
  if (!blacklist.empty()) {
    auto re = regex::Regexp::Compile(blacklist);
    if (!re) {
      return Err("Invalid blacklist pattern: " + re.error().text());
    }
    black = std::move(*re);
  }
  return FilterPtr(std::make_shared<PatternFilter>(std::move(white), std::move(black)));
}

}  // namespace bm::queryagent::filter::pattern
