// Exponentially weighted moving averages. SimpleEWMA has a fixed age of 30 samples; VariableEWMA
// takes its decay, starts from the mean of its first ten samples and reads 0 until it has them.
// Not synchronised: each average belongs to one task.
#pragma once

#include <cstdint>
#include <memory>

namespace bm::ewma {

// The age, in samples, of SimpleEWMA.
inline constexpr double kAvgMetricAge = 30.0;
// The number of samples VariableEWMA sums before it reads anything but 0.
inline constexpr uint8_t kWarmupSamples = 10;

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

class SimpleEWMA final : public MovingAverage {
 public:
  // 2 / (age + 1) and its complement for an age of 30.
  static constexpr double kDecay = 2.0 / (kAvgMetricAge + 1);

  void Add(double value) override;
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}

  void Add(double value) override;
  void Set(double value) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// A SimpleEWMA for an age of 30, otherwise a VariableEWMA with a decay of 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(double age = kAvgMetricAge);

}  // namespace bm::ewma
