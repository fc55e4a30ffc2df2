#include "agents/queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

namespace bm::ratedetector {
namespace {

// Feeds `perSecond` at every whole second from the clock's start for `seconds` seconds and
// answers the first second (relative to the start) at which the rate counted as high, or -1.
int64_t firstHighSecond(ManualClock& clock, Detector& d, double perSecond, int64_t seconds) {
  const Time start = clock.now();
  for (int64_t i = 0; i < seconds; ++i) {
    d.Inc(perSecond, start.add(i * kSecond));
    if (d.HighRate()) {
      return i;
    }
  }
  return -1;
}

TEST(RateDetector, ThirtyNewDigestsASecondBecomeHighAfterFourBucketBoundaries) {
  // The start's offset within a bucket decides where in 270..360 s the rate turns high.
  for (int64_t offset : {0, 1, 45, 89}) {
    ManualClock clock(Time::fromUnix(int64_t{1600000020} / 90 * 90 + offset, 0));
    Detector d = Detector::New(10, clock);
    const int64_t high = firstHighSecond(clock, d, 30, 400);
    EXPECT_GE(high, 270) << "offset " << offset;
    EXPECT_LE(high, 360) << "offset " << offset;
    EXPECT_EQ(d.decay(), 0);
    EXPECT_EQ(d.Rate(), 30);
    EXPECT_EQ(d.String(), "30.00\t0.00\t3\ttrue");
  }
}

TEST(RateDetector, RateStaysUnderTheThresholdUntilHigh) {
  ManualClock clock(Time::fromUnix(int64_t{1600000020} / 90 * 90, 0));
  Detector d = Detector::New(10, clock);
  const Time start = clock.now();
  for (int64_t i = 0; i <= 90; ++i) {
    d.Inc(30, start.add(i * kSecond));
  }
  EXPECT_FALSE(d.HighRate());
  EXPECT_EQ(d.RealRate(), 30);
  EXPECT_EQ(d.Rate(), 9);
}

TEST(RateDetector, AverageIsOverTheSecondsThatHadAnInc) {
  // 50 new digests within one bucket, arriving in one second or spread over ten.
  const Time bucket = Time::fromUnix(int64_t{1600000020} / 90 * 90, 0);
  struct Case {
    int distinctSeconds;
    double want;
  } cases[] = {{1, 50}, {10, 5}};
  for (const Case& c : cases) {
    ManualClock clock(bucket);
    Detector d = Detector::New(10, clock);
    for (int i = 0; i < 50; ++i) {
      d.Inc(1, bucket.add((i * c.distinctSeconds / 50) * kSecond));
    }
    d.Inc(0, bucket.add(90 * kSecond));  // the next bucket ends this one
    EXPECT_DOUBLE_EQ(d.RealRate(), c.want) << c.distinctSeconds << " seconds";
  }
}

TEST(RateDetector, PrimedAfterTwoBucketsOrFourOnceOverTheThreshold) {
  ManualClock clock(Time::fromUnix(int64_t{1600000020} / 90 * 90, 0));
  Detector d = Detector::New(10, clock);
  EXPECT_FALSE(d.Primed());
  clock.advance(179 * kSecond);
  EXPECT_FALSE(d.Primed());
  clock.advance(kSecond);
  EXPECT_TRUE(d.Primed()) << "180 s with no bucket over the threshold";

  ManualClock busyClock(Time::fromUnix(int64_t{1600000020} / 90 * 90, 0));
  Detector busy = Detector::New(10, busyClock);
  const Time start = busyClock.now();
  for (int64_t i = 0; i <= 181; ++i) {
    busy.Inc(30, start.add(i * kSecond));
  }
  busyClock.advance(181 * kSecond);
  ASSERT_GT(busy.iterationsOverThreshold(), 0);
  EXPECT_FALSE(busy.Primed()) << "over the threshold: not primed before 360 s";
  busyClock.advance(179 * kSecond);
  EXPECT_TRUE(busy.Primed());
}

}  // namespace
}  // namespace bm::ratedetector
