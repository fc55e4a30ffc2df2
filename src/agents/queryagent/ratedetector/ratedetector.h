// An average rate measured in 90-second buckets, with the number of consecutive buckets whose
// average was at or over a threshold. A bucket's average is its sum over the seconds in which
// Inc was called, not over 90. Not safe for concurrent use: each task owns its detector.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/time.h"

namespace bm::ratedetector {

class Detector {
 public:
  // A detector made now, as read on the clock's wall time.
  static Detector New(double threshold, const Clock& clock = systemClock());

  // Adds x at time t.
  void Inc(double x, Time t);
  // Whether enough buckets have passed since the start to judge the rate.
  bool Primed() const;
  bool HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }
  double RealRate() const { return previousAvgRate_; }
  // The last bucket's average, held just under the threshold until the rate counts as high.
  double Rate() const;
  std::string String() const;

  double threshold() const { return threshold_; }
  int64_t iterationsOverThreshold() const { return iterationsOverThreshold_; }
  double decay() const { return decay_; }

 private:
  Detector(double threshold, const Clock& clock);

  const Clock* clock_;
  // NOLINTBEGIN(readability-identifier-naming): the detector's field names as the design gives them
  double threshold_;
  int64_t bucketWidth_ = 90;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
  // NOLINTEND(readability-identifier-naming)
};

}  // namespace bm::ratedetector
