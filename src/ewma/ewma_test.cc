#include "ewma/ewma.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace bm::ewma {
namespace {

struct Case {
  const char* name;
  std::vector<double> samples;
  double want;
};

void expectTable(const std::vector<Case>& cases,
                 const std::function<std::unique_ptr<MovingAverage>()>& make) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto avg = make();
    for (double x : c.samples) {
      avg->Add(x);
    }
    EXPECT_DOUBLE_EQ(avg->Value(), c.want);
  }
}

TEST(EwmaTest, SimpleTakesTheFirstSampleThenWeighsTwoThirtyFirsts) {
  expectTable(
      {
          {"nothing", {}, 0},
          {"first as is", {5}, 5},
          {"then 0", {5, 0}, 5 * 0.935483870967742},
          {"then 36", {5, 36}, 36 * 0.06451612903225806 + 5 * 0.935483870967742},
          // A value of exactly 0 counts as no value: the next sample is taken as is.
          {"0 first", {0, 7}, 7},
      },
      [] { return std::make_unique<SimpleEWMA>(); });
}

TEST(EwmaTest, VariableReadsZeroUntilItHasTenSamplesThenStartsFromTheirMean) {
  std::vector<double> tens(10, 4.0);
  std::vector<double> eleven = tens;
  eleven.push_back(1);
  std::vector<double> twelve = eleven;
  twelve.push_back(6);
  expectTable(
      {
          {"ten 4s", tens, 0},
          {"then 1", eleven, 3},
          {"then 6", twelve, 3 * (2.0 / 3) + 6.0 / 3},
          {"constant 2 every half second", std::vector<double>(11, 2.0), 2},
      },
      [] { return std::make_unique<VariableEWMA>(1.0 / 3); });
}

TEST(EwmaTest, SetMakesTheValueReadable) {
  VariableEWMA v(0.5);
  v.Add(8);
  v.Set(2);
  EXPECT_EQ(v.Value(), 2);
  v.Add(4);  // past the warm-up: plain weighting
  EXPECT_EQ(v.Value(), 3);
  SimpleEWMA s;
  s.Set(9);
  EXPECT_EQ(s.Value(), 9);
}

TEST(EwmaTest, NewMovingAverageChoosesByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  auto five = NewMovingAverage(5);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(five.get()), nullptr);
  for (int i = 0; i < 11; ++i) {
    five->Add(i < 10 ? 4 : 1);
  }
  EXPECT_DOUBLE_EQ(five->Value(), 3);  // decay 2 / (5 + 1)
}

}  // namespace
}  // namespace bm::ewma
