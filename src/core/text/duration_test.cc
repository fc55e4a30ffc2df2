#include "core/text/duration.h"

#include <gtest/gtest.h>

namespace bm::text {
namespace {

TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {kHour, "1h0m0s"},
      {kHour + 2 * kMinute + 3500 * kMillisecond, "1h2m3.5s"},
      {5 * kSecond, "5s"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMicrosecond, "1.5ms"},
      {3 * kMicrosecond, "3\xc2\xb5s"},
      {Duration(1), "1ns"},
      {Duration(0), "0s"},
      {-90 * kSecond, "-1m30s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
      {kMaxDuration, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    EXPECT_EQ(fmt::format("{}", D{c.d}), c.want);
  }
}

TEST(Duration, Parse) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {".5s", 500 * kMillisecond},
      {"1.5h", 90 * kMinute},
      {"+5s", 5 * kSecond},
      {"-1s", -kSecond},
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"3\xc2\xb5s", 3 * kMicrosecond},
      {"3\xce\xbcs", 3 * kMicrosecond},
      {"3us", 3 * kMicrosecond},
      {"1h2m3.5s", kHour + 2 * kMinute + 3500 * kMillisecond},
      {"-9223372036854775808ns", kMinDuration},
      {"9223372036854775807ns", kMaxDuration},
      {"1.0000000000000000000000001s", kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"30", "time: missing unit in duration \"30\""},
      {"x", "time: invalid duration \"x\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1e3s", "time: unknown unit \"e\" in duration \"1e3s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"1\xc2\xb5x", "time: unknown unit \"\\xc2\\xb5x\" in duration \"1\\xc2\\xb5x\""},
      {"1s\n", "time: unknown unit \"s\\x0a\" in duration \"1s\\x0a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace bm::text
