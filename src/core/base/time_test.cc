#include "core/base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace bm {
namespace {

TEST(TimeTest, ZeroTimeIsYearOneNotTheEpoch) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.unixSeconds(), -62135596800);
  EXPECT_EQ(zero.nanosecond(), 0);
  Time epoch = Time::fromUnix(0, 0);
  EXPECT_FALSE(epoch.isZero());
  EXPECT_TRUE(zero.before(epoch));
  EXPECT_EQ(Time::fromUnix(Time::kZeroUnixSeconds, 0), zero);
}

TEST(TimeTest, SubtractionSaturatesAsGoDoes) {
  Time zero;
  Time now = Time::fromUnix(1600000000, 5);
  EXPECT_EQ(now.sub(zero), kMaxDuration);
  EXPECT_EQ(zero.sub(now), kMinDuration);
  EXPECT_EQ(now.sub(now), Duration(0));
  EXPECT_EQ(Time::fromUnix(10, 1).sub(Time::fromUnix(9, 999999999)), Duration(2));
  EXPECT_EQ(Time::fromUnix(9, 999999999).sub(Time::fromUnix(10, 1)), Duration(-2));
}

TEST(TimeTest, NormalisesAndAdds) {
  struct Case {
    int64_t sec, nsec;
    int64_t want_sec;
    int32_t want_nsec;
  };
  for (const Case& c : {Case{0, 1500000000, 1, 500000000}, Case{0, -1, -1, 999999999},
                        Case{5, -2000000001, 2, 999999999}, Case{-1, 0, -1, 0}}) {
    SCOPED_TRACE(c.sec);
    Time t = Time::fromUnix(c.sec, c.nsec);
    EXPECT_EQ(t.unixSeconds(), c.want_sec);
    EXPECT_EQ(t.nanosecond(), c.want_nsec);
  }
  Time t = Time::fromUnix(100, 900000000);
  EXPECT_EQ(t.add(kMillisecond * 200), Time::fromUnix(101, 100000000));
  EXPECT_EQ(t.add(-kSecond * 2), Time::fromUnix(98, 900000000));
  EXPECT_EQ(t.add(Duration(-900000001)), Time::fromUnix(99, 999999999));
  EXPECT_EQ(Time::fromUnixNano(1600000000123456789).unixNano(), 1600000000123456789);
  EXPECT_EQ(Time().unixNano(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Time::fromUnix(1, 999999).unixMilli(), 1000);
}

TEST(TimeTest, TruncateCountsFromTheZeroTime) {
  Time t = Time::fromUnix(1600000000, 123456789);
  EXPECT_EQ(t.truncate(kSecond), Time::fromUnix(1600000000, 0));
  EXPECT_EQ(t.truncate(kMinute), Time::fromUnix(1599999960, 0));
  EXPECT_EQ(t.truncate(Duration(0)), t);
  EXPECT_EQ(Time::fromUnix(-1, 500).truncate(kSecond), Time::fromUnix(-1, 0));
}

TEST(TimeTest, ManualClockMovesOnlyWhenStepped) {
  ManualClock clock(Time::fromUnix(1000, 0));
  SteadyTime s0 = clock.steadyNow();
  EXPECT_EQ(clock.now(), Time::fromUnix(1000, 0));
  clock.advance(kSecond * 3 / 2);
  EXPECT_EQ(clock.now(), Time::fromUnix(1001, 500000000));
  EXPECT_EQ(clock.steadyNow() - s0, kSecond * 3 / 2);
  clock.setWall(Time::fromUnix(5, 0));  // a wall-clock step leaves the monotonic clock alone
  EXPECT_EQ(clock.now(), Time::fromUnix(5, 0));
  EXPECT_EQ(clock.steadyNow() - s0, kSecond * 3 / 2);
  EXPECT_FALSE(systemClock().now().isZero());
}

}  // namespace
}  // namespace bm
