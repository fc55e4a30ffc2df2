#include "core/text/timefmt.h"

#include <gtest/gtest.h>

namespace bm::text {
namespace {

TEST(TimeText, FixedForms) {
  Time t = Time::fromUnix(1671193138, 961132287);
  EXPECT_EQ(FormatRFC1123Z(t, true), "Fri, 16 Dec 2022 12:18:58 +0000");
  EXPECT_EQ(BackupStamp(t), "20221216.1218");
  EXPECT_EQ(TimeString(t, true), "2022-12-16 12:18:58.961132287 +0000 UTC");
  EXPECT_EQ(TimeString(Time::fromUnix(1671193138, 500000000), true),
            "2022-12-16 12:18:58.5 +0000 UTC");
  EXPECT_EQ(TimeString(Time(), false), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(TimeStringMono(t, Duration(707132), true),
            "2022-12-16 12:18:58.961132287 +0000 UTC m=+0.000707132");
  EXPECT_EQ(TimeStringMono(t, -1500 * kMillisecond, true),
            "2022-12-16 12:18:58.961132287 +0000 UTC m=-1.500000000");
  EXPECT_EQ(TimeStringMono(t, Duration(1234567890123456789), true),
            "2022-12-16 12:18:58.961132287 +0000 UTC m=+1234567890.123456789");
  EXPECT_EQ(LogTimeHeader(t).size(), 20u);
}

}  // namespace
}  // namespace bm::text
