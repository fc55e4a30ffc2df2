// Makes events with an error or warnings important samples. The decoder's "malformed query"
// event is an important sample when it carries text and dropped when it has none. No state.
#pragma once

#include <cstdint>

#include "agents/queryagent/filter/filter.h"

namespace bm::queryagent::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  ErrorFilter();

  Result Check(bm::Time now, const Event& e, Result r) override { return check(now, e, r); }

  // Check's answer, for callers that know the filter's kind.
  [[gnu::always_inline]] Result check(bm::Time /*now*/, const Event& e, Result r) const {
    if (!e.Error().empty() || e.Warnings() != 0) {
      return r | kSample | kImportant;
    }
    if (e.QueryID() == malformed_) {
      return e.TextIsEmpty() ? r | kDrop : r | kSample | kImportant;
    }
    return r;
  }

 private:
  uint64_t malformed_;  // the identifier of the digest "malformed query"
};

}  // namespace bm::queryagent::filter::query_error
