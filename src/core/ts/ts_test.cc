#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace bm::ts {
namespace {

// Expected values computed independently with Python's hashlib and struct.
TEST(TsTest, RandomlyWithinNext) {
  struct Case {
    std::string name;
    Ts t;
    uint32_t n;
    std::vector<uint32_t> salt;
    Ts want;
  };
  const std::vector<Case> cases = {
      {"worked example", 1600000000, 60, {}, 1600000029},
      {"n of one keeps t", 1600000000, 1, {}, 1600000000},
      {"near the top, no wrap", 0xFFFFFFF0, 60, {}, 4294967287},
      {"result wraps past 2^32", 0xFFFFFFFF, 1000, {}, 48},
      {"salt added", 1600000000, 60, {5}, 1600000022},
      {"second salt ignored", 1600000000, 60, {5, 1}, 1600000022},
      {"another second salt", 1600000000, 60, {5, 2}, 1600000022},
      {"salt sum wraps", 0xFFFFFFF0, 60, {0x20}, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ts got = 0;
    switch (c.salt.size()) {
      case 0:
        got = RandomlyWithinNext(c.t, c.n);
        break;
      case 1:
        got = RandomlyWithinNext(c.t, c.n, {c.salt[0]});
        break;
      default:
        got = RandomlyWithinNext(c.t, c.n, {c.salt[0], c.salt[1]});
        break;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TsTest, NowAndTime) {
  ManualClock clock(bm::Time::fromUnix(1700000123, 999999999));
  EXPECT_EQ(Now(clock), 1700000123u);
  // Past 2106 the seconds are kept in 32 bits.
  clock.setWall(bm::Time::fromUnix((int64_t{1} << 32) + 7, 0));
  EXPECT_EQ(Now(clock), 7u);

  const bm::Time epoch = Time(0);
  EXPECT_FALSE(epoch.isZero());
  EXPECT_EQ(epoch.unixSeconds(), 0);
  EXPECT_EQ(epoch.nanosecond(), 0);
  EXPECT_EQ(Time(0xFFFFFFFF).unixSeconds(), 4294967295);
}

}  // namespace
}  // namespace bm::ts
