#include "agents/queryagent/filter/probability/probability.h"

#include <sys/random.h>

#include <chrono>

namespace bm::queryagent::filter::probability {
namespace {

// Five samples per second at most from this filter.
constexpr uint32_t kPerSecond = 5;

uint64_t seed() {
  uint64_t s = 0;
  if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s)) {
    // Only the spread of samples depends on it; a clock seed will do.
    s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return s;
}

}  // namespace

ProbabilityFilter::ProbabilityFilter(double sampleInterval,
                                     stats::sketch::lastseen32::Sketch sketch, Draw draw)
    : sample_interval_(sampleInterval),
      sketch_(std::move(sketch)),
      draw_(std::move(draw)),
      rng_state_(seed()) {}

double ProbabilityFilter::draw() {
  if (draw_) {
    return draw_();
  }
  rng_state_ += 0x9e3779b97f4a7c15;
  uint64_t z = rng_state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

Result ProbabilityFilter::Check(bm::Time now, const Event& e, Result r) {
  const uint32_t now32 = unixSeconds32(now);
  const uint64_t id = e.QueryID();
  if (!memo_valid_ || memo_id_ != id) {
    memo_id_ = id;
    memo_last_ = sketch_.Lookup(id);
    memo_valid_ = true;
  }
  const uint32_t last = memo_last_;
  if (last == now32) {
    return r;
  }
  const double gap = static_cast<double>(static_cast<uint32_t>(now32 - last));
  if (r.Unimportant() && gap < sample_interval_) {
    return r;
  }
  const double u = draw();
  if (gap / sample_interval_ >= 1 - u) {
    if (rate_limit_time_ != now32) {
      rate_limit_time_ = now32;
      rate_limit_remaining_ = kPerSecond;
    }
    if (rate_limit_remaining_ > 0) {
      rate_limit_remaining_--;
      r = r | kSample;
    }
  }
  (void)sketch_.Update(id, now32);  // whether every slot was taken does not matter here
  memo_valid_ = false;
  return r;
}

bm::Result<std::shared_ptr<ProbabilityFilter>> New(double sampleInterval, int64_t slots,
                                                   Draw draw) {
  auto sketch = stats::sketch::lastseen32::NewSketch(slots);
  if (!sketch) {
    return Err(sketch.error());
  }
  return std::make_shared<ProbabilityFilter>(sampleInterval, std::move(*sketch), std::move(draw));
}

}  // namespace bm::queryagent::filter::probability
