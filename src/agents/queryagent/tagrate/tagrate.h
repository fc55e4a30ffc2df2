// The tag-rate detector: how many distinct tag values (name and value pairs) appear per second.
// A value counts once per time threshold: one seen again within it is not counted again. The
// distinct values are remembered in a last-seen sketch keyed by the CRC-64 of "name=value"; the
// rate is judged by a rate detector in 90-second buckets.
//
// Not safe for concurrent use: the metrics task owns its detector. AddTag allocates only when a
// tag is longer than any before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/queryagent/ratedetector/ratedetector.h"
#include "core/base/time.h"
#include "core/stats/sketch/lastseen32p/sketch.h"
#include "core/ts/ts.h"

namespace bm::queryagent::tagrate {

class Detector {
 public:
  // Counts the value when it is new, or when it was last seen `timeThreshold` seconds or more
  // before `now` (Unix seconds).
  void AddTag(std::string_view name, std::string_view value, ts::Ts now);

  bool HighRate() const { return rateDetector.HighRate(); }
  bool Primed() const { return rateDetector.Primed(); }
  double RealRate() const { return rateDetector.RealRate(); }

  stats::sketch::lastseen32p::Sketch sketch;
  ratedetector::Detector rateDetector;
  int64_t timeThreshold;

 private:
  friend Detector NewDetector(int64_t size, int64_t threshold_seconds, double rate,
                              const Clock& clock);
  Detector(stats::sketch::lastseen32p::Sketch s, ratedetector::Detector d, int64_t t)
      : sketch(std::move(s)), rateDetector(d), timeThreshold(t) {}

  std::string key_;  // reused for "name=value"
};

// A detector whose sketch holds max(size, 2 * rate * threshold_seconds) entries, clamped to the
// sketches' range (0 to 1,048,588), and whose rate detector has the threshold `rate`. The clock
// gives the rate detector's start.
Detector NewDetector(int64_t size, int64_t threshold_seconds, double rate,
                     const Clock& clock = systemClock());

// The entries NewDetector's sketch is made for.
int64_t sketchSizeFor(int64_t size, int64_t threshold_seconds, double rate);

}  // namespace bm::queryagent::tagrate
