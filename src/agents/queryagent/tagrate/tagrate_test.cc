#include "agents/queryagent/tagrate/tagrate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace bm::queryagent::tagrate {
namespace {

TEST(TagRate, SketchSizeIsClamped) {
  struct Case {
    int64_t size;
    double rate;
    int64_t want;
  };
  const Case cases[] = {
      {7500, 10, 7500},  // the agent's defaults
      {0, 10, 1200},         {1000, 10.99, 1318},
      {0, std::nan(""), 0},  {0, -5, 0},
      {0, 1e12, 1048588},    {0, std::numeric_limits<double>::infinity(), 1048588},
      {5000000, 1, 1048588}, {-3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.rate));
    EXPECT_EQ(sketchSizeFor(c.size, 60, c.rate), c.want);
  }
  // Every clamped size makes a detector.
  ManualClock clock;
  Detector d = NewDetector(0, 60, 1e12, clock);
  EXPECT_EQ(d.timeThreshold, 60);
  EXPECT_GE(d.sketch.capacity(), 1048588u);
}

// Four distinct values in the bucket's first second, then one of them again after `gap`
// seconds; a value in the next bucket closes the bucket, whose average tells whether the repeat
// was counted: 4 over one second, or 5 over two.
TEST(TagRate, ValueSeenAgainWithinTheThresholdCountsOnce) {
  struct Case {
    ts::Ts start;
    ts::Ts gap;
    bool countedAgain;
  };
  const Case cases[] = {
      {900, 0, false},
      {900, 59, false},
      {900, 60, true},
      {900, 89, true},
      // Seconds below the threshold: now - 60 is negative, not a huge unsigned number.
      {10, 20, false},
      {10, 70, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.gap));
    ManualClock clock(Time::fromUnix(c.start, 0));
    Detector d = NewDetector(7500, 60, 10, clock);
    for (const char* v : {"a", "b", "c", "d"}) {
      d.AddTag("app", v, c.start);
    }
    d.AddTag("app", "b", c.start + c.gap);
    d.AddTag("other", "x", (c.start / 90 + 1) * 90);
    EXPECT_DOUBLE_EQ(d.RealRate(), c.countedAgain ? 2.5 : 4.0);
  }
}

TEST(TagRate, NameAndValueTogetherMakeTheKey) {
  ManualClock clock(Time::fromUnix(900, 0));
  Detector d = NewDetector(7500, 60, 10, clock);
  d.AddTag("app", "x", 900);
  d.AddTag("app", "y", 900);   // another value
  d.AddTag("ap", "px", 900);   // another name
  d.AddTag("app=x", "", 900);  // the same text "app=x=" is not "app=x"
  d.AddTag("app", "x", 900);   // repeat: not counted
  d.AddTag("z", "z", 990);
  EXPECT_DOUBLE_EQ(d.RealRate(), 4.0);
}

}  // namespace
}  // namespace bm::queryagent::tagrate
