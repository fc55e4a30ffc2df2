// Makes events that took longer than a threshold important samples, and marks events whose
// duration was not measured (0, or the decoder's 1000 ns) as unimportant.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace bm::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  // threshold in seconds (`sample-min-family-time`); callers make a dummy when it is not above 0.
  explicit LongRunningFilter(double threshold) : threshold_(threshold) {}

  Result Check(bm::Time now, const Event& e, Result r) override;

  double threshold() const { return threshold_; }

 private:
  double threshold_;
};

}  // namespace bm::queryagent::filter::long_running
