#include "agents/queryagent/ratedetector/ratedetector.h"

#include <fmt/format.h>

namespace bm::ratedetector {

Detector::Detector(double threshold, const Clock& clock)
    : clock_(&clock), threshold_(threshold), startingTime_(clock.now().unixSeconds()) {}

Detector Detector::New(double threshold, const Clock& clock) { return {threshold, clock}; }

void Detector::Inc(double x, Time t) {
  const int64_t s = t.unixSeconds();
  if (s / bucketWidth_ != currentTime_ / bucketWidth_) {
    const double a = previousAvgRate_;
    iterationsOverThreshold_ = a >= threshold_ ? iterationsOverThreshold_ + 1 : 0;
    previousAvgRate_ = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = previousAvgRate_ - a;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += x;
  if (currentTime_ < s) {
    numSeconds_ += 1;
  }
  currentTime_ = s;
}

bool Detector::Primed() const {
  const int64_t b = (clock_->now().unixSeconds() - startingTime_) / bucketWidth_;
  return b >= 2 && (b >= 4 || iterationsOverThreshold_ == 0);
}

double Detector::Rate() const {
  if (!HighRate() && previousAvgRate_ >= threshold_) {
    return threshold_ - 1;
  }
  return previousAvgRate_;
}

std::string Detector::String() const {
  return fmt::format("{:0.2f}\t{:0.2f}\t{}\t{}", previousAvgRate_, decay_, iterationsOverThreshold_,
                     HighRate() ? "true" : "false");
}

}  // namespace bm::ratedetector
