// Caps important samples per minute: at most `max` important samples and, apart from them, `max`
// audit samples a minute, and a non-audit query at most one sample a minute (remembered in a
// last-seen sketch of minutes). Only events that are both Sample and Important are counted.
#pragma once

#include <cstdint>

#include "agents/queryagent/filter/filter.h"
#include "core/base/result.h"
#include "core/stats/sketch/lastseen32/sketch.h"

namespace bm::queryagent::filter::limit {

class LimitFilter final : public Filter {
 public:
  LimitFilter(uint32_t max, stats::sketch::lastseen32::Sketch sampled);

  Result Check(bm::Time now, const Event& e, Result r) override { return check(now, e, r); }

  // Check's answer, for callers that know the filter's kind.
  [[gnu::always_inline]] Result check(bm::Time now, const Event& e, Result r) {
    if (!r.Sample() || !r.Important()) {
      return r;
    }
    return checkSample(now, e, r);
  }

  uint32_t max() const { return max_; }

 private:
  // An important sample: counted, or rate limited.
  Result checkSample(bm::Time now, const Event& e, Result r);

  stats::sketch::lastseen32::Sketch sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_;
  uint32_t audited_remaining_;
  uint32_t max_;
};

// A dummy for max below 1, else a limit filter with a sketch for max queries (the sketch's error
// for a size it refuses).
bm::Result<FilterPtr> New(int64_t max);

}  // namespace bm::queryagent::filter::limit
