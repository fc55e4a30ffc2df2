#include "core/text/strconv.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bm::text {
namespace {

TEST(ParseBool, GoSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ParseBool(s), true);
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ParseBool(s), false);
  }
  for (const char* s : {"", "yes", "tRUE", " true", "2"}) {
    SCOPED_TRACE(s);
    auto r = ParseBool(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", s));
  }
}

TEST(ParseInt, BaseZeroPrefixesAndUnderscores) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {{"0", 0},
               {"010", 8},
               {"0_10", 8},
               {"0x_1f", 31},
               {"0X1F", 31},
               {"0o17", 15},
               {"0b101", 5},
               {"+5", 5},
               {"-0x10", -16},
               {"1_000", 1000},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, 0, 64);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ParseInt, ErrorTexts) {
  struct Case {
    const char* in;
    int base;
    int bits;
    const char* want;
  } cases[] = {
      {"_1", 0, 64, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1__0", 0, 64, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"1_0", 10, 64, "strconv.ParseInt: parsing \"1_0\": invalid syntax"},
      {"", 0, 64, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"0x", 0, 64, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"9223372036854775808", 0, 64,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"128", 10, 8, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"1", 1, 64, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 10, 65, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto u = ParseUint("zzzzzzzzzzzzzzzz", 0, 64);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().text(), "strconv.ParseUint: parsing \"zzzzzzzzzzzzzzzz\": invalid syntax");
  EXPECT_EQ(flagNumErrorText(u.error()), "parse error");
  auto big = ParseUint("18446744073709551616", 0, 64);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(flagNumErrorText(big.error()), "value out of range");
  EXPECT_EQ(ParseUint("18446744073709551615", 0, 64), UINT64_MAX);
  EXPECT_FALSE(ParseUint("-1", 0, 64).has_value());
}

TEST(ParseFloat, AcceptsWhatGoAccepts) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {{"1.5", 1.5},       {"0x1p-2", 0.25},  {"1_000.5", 1000.5},
               {".5", 0.5},        {"5.", 5},         {"1e3", 1000},
               {"-0", -0.0},       {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
               {"+INF", HUGE_VAL}, {"1e-400", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in, 64);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  auto nan = ParseFloat("NaN", 64);
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseFloat, RejectsWhatStrtodWouldTake) {
  for (const char* s : {" 1", "1 ", "0x1", "0x1.8", "+nan", "infin", "1e", "1e+", "1__0", "_1",
                        "1_", "", ".", "0x", "1,5", "nan(1)", "1.5f"}) {
    SCOPED_TRACE(s);
    auto r = ParseFloat(s, 64);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", s));
  }
  auto r = ParseFloat("1e400", 64);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_FALSE(ParseFloat("1e39", 32).has_value());
  EXPECT_EQ(ParseFloat("0.1", 32), static_cast<double>(0.1f));
}

}  // namespace
}  // namespace bm::text
