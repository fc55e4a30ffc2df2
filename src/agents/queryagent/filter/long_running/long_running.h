// Makes events that took longer than a threshold important samples, and marks events whose
// duration was not measured (0, or the decoder's 1000 ns) as unimportant.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace bm::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  // threshold in seconds (`sample-min-family-time`); callers make a dummy when it is not above 0.
  explicit LongRunningFilter(double threshold) : threshold_(threshold) {}

  Result Check(bm::Time now, const Event& e, Result r) override { return check(now, e, r); }

  // Check's answer, for callers that know the filter's kind.
  [[gnu::always_inline]] Result check(bm::Time /*now*/, const Event& e, Result r) const {
    const bm::Duration d = e.Duration();
    if (threshold_ < durationSeconds(d)) {
      return r | kSample | kImportant;
    }
    if (d == bm::Duration{0} || d == bm::kMicrosecond) {
      return r | kUnimportantMarker;
    }
    return r;
  }

  double threshold() const { return threshold_; }

 private:
  double threshold_;
};

}  // namespace bm::queryagent::filter::long_running
