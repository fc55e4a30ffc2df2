#include "agents/queryagent/filter/limit/limit.h"

#include "log/log.h"

namespace bm::queryagent::filter::limit {

LimitFilter::LimitFilter(uint32_t max, stats::sketch::lastseen32::Sketch sampled)
    : sampled_(std::move(sampled)), remaining_(max), audited_remaining_(max), max_(max) {}

Result LimitFilter::checkSample(bm::Time now, const Event& e, Result r) {
  const bool audit = r.Audit();
  uint32_t& counter = audit ? audited_remaining_ : remaining_;
  const auto minute = static_cast<uint32_t>(now.unixSeconds() / 60);
  if (minute != last_) {
    last_ = minute;
    remaining_ = audited_remaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", e.QueryID(), e.Action());
    return r.without(kSample) | kRateLimited;
  }
  if (!audit) {
    const uint64_t id = e.QueryID();
    if (sampled_.Lookup(id) == last_) {
      return r.without(kSample) | kRateLimited;
    }
    (void)sampled_.Update(id, last_);  // whether every slot was taken does not matter here
  }
  counter--;
  return r;
}

bm::Result<FilterPtr> New(int64_t max) {
  if (max < 1) {
    return Dummy();
  }
  auto sketch = stats::sketch::lastseen32::NewSketch(max);
  if (!sketch) {
    return Err(sketch.error());
  }
  return FilterPtr(std::make_shared<LimitFilter>(static_cast<uint32_t>(max), std::move(*sketch)));
}

}  // namespace bm::queryagent::filter::limit
