#include "agents/queryagent/filter/long_running/long_running.h"

namespace bm::queryagent::filter::long_running {

Result LongRunningFilter::Check(bm::Time, const Event& e, Result r) {
  bm::Duration d = e.Duration();
  if (threshold_ < durationSeconds(d)) {
    return r | kSample | kImportant;
  }
  if (d == bm::Duration{0} || d == bm::kMicrosecond) {
    return r | kUnimportantMarker;
  }
  return r;
}

}  // namespace bm::queryagent::filter::long_running
