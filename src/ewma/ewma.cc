#include "ewma/ewma.h"

namespace bm::ewma {

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = (value * kDecay) + (value_ * (1 - kDecay));
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += value;
  } else if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    value_ = (value_ / kWarmupSamples) * (1 - decay_) + value * decay_;
  } else {
    value_ = (value * decay_) + (value_ * (1 - decay_));
  }
}

void VariableEWMA::Set(double value) {
  value_ = value;
  if (count_ <= kWarmupSamples) {
    count_ = kWarmupSamples + 1;
  }
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0.0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kAvgMetricAge) {
    return std::make_unique<SimpleEWMA>();
  }
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace bm::ewma
