// Drops every event that no earlier filter chose as a sample. No state.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace bm::queryagent::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(bm::Time now, const Event& e, Result r) override { return check(now, e, r); }

  // Check's answer, for callers that know the filter's kind.
  [[gnu::always_inline]] static Result check(bm::Time /*now*/, const Event& /*e*/, Result r) {
    return r.Sample() ? r : r | kDrop;
  }
};

}  // namespace bm::queryagent::filter::drop_unsampled
