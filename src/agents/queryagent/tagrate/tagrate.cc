#include "agents/queryagent/tagrate/tagrate.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/panic.h"
#include "core/stats/sketch/setbyte/sketch.h"

namespace bm::queryagent::tagrate {

namespace lastseen32p = stats::sketch::lastseen32p;

namespace {
// The largest size the sketches take.
constexpr int64_t kMaxSketchSize = 1048588;
}  // namespace

int64_t sketchSizeFor(int64_t size, int64_t threshold_seconds, double rate) {
  // The integer part of 2 * R * T, clamped: NaN and negatives give 0, anything past the
  // sketches' limit the limit itself.
  const double want = 2 * rate * static_cast<double>(threshold_seconds);
  int64_t from_rate = 0;
  if (want >= static_cast<double>(kMaxSketchSize)) {
    from_rate = kMaxSketchSize;
  } else if (want > 0) {
    from_rate = static_cast<int64_t>(want);
  }
  return std::clamp<int64_t>(std::max(size, from_rate), 0, kMaxSketchSize);
}

Detector NewDetector(int64_t size, int64_t threshold_seconds, double rate, const Clock& clock) {
  auto sketch = lastseen32p::NewSketch(sketchSizeFor(size, threshold_seconds, rate));
  if (!sketch) {
    // Sizes are clamped into the range every sketch supports; failing here is a broken
    // invariant (or no memory for the rows).
    throw Panic("tagrate.NewDetector: " + sketch.error().text());
  }
  return {std::move(*sketch), ratedetector::Detector::New(rate, clock), threshold_seconds};
}

void Detector::AddTag(std::string_view name, std::string_view value, ts::Ts now) {
  key_.assign(name);
  key_.push_back('=');
  key_.append(value);
  const uint64_t key = stats::sketch::setbyte::crc64(key_);
  const lastseen32p::LastSeen seen = sketch.LookupAndUpdate(key, now);
  // Signed arithmetic: a small `now` (as in tests) must not wrap below zero.
  const bool recent = seen.state == lastseen32p::kSeen &&
                      static_cast<int64_t>(seen.last) > static_cast<int64_t>(now) - timeThreshold;
  if (!recent) {
    rateDetector.Inc(1, ts::Time(now));
  }
}

}  // namespace bm::queryagent::tagrate
