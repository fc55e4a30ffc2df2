#include "config/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/redact.h"
#include "core/base/panic.h"

namespace bm::config {
namespace {

TEST(FormatFloatShortest, WritesGoShortestText) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {10, "10"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatFloatShortest(c.v), c.want);
  }
}

TEST(StringSlice, SplitsAtCommasDroppingEmptyPieces) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: rejected
    size_t items;
  };
  const Case cases[] = {
      {"a", "a", 1},    {"a,,b", "a,b", 2}, {"a, b", "a, b", 2}, {",a,", "a", 1},
      {"", nullptr, 0}, {",,", nullptr, 0}, {" ", " ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StringSlice s({"keep"});
    auto st = s.set(c.in);
    if (c.text == nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "empty list");
      EXPECT_EQ(s.text(), "keep");
    } else {
      ASSERT_TRUE(st);
      EXPECT_EQ(s.text(), c.text);
      EXPECT_EQ(s.items().size(), c.items);
    }
  }
}

TEST(StringChoose, AcceptsOnlyItsNames) {
  StringChoose c = NewStringChoose("auto", {"pcap", "helper"});
  EXPECT_EQ(c.text(), "auto");
  EXPECT_EQ(c.Int(), 0);
  EXPECT_TRUE(c.set("helper"));
  EXPECT_EQ(c.text(), "helper");
  auto st = c.set("Helper");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "value not allowed");
  EXPECT_EQ(c.text(), "helper");

  StringChoose m = NewStringChooseMap({{"default", 0}, {"lossless", 3}}, "default");
  EXPECT_TRUE(m.set("lossless"));
  EXPECT_EQ(m.Int(), 3);
  try {
    (void)NewStringChooseMap({{"a", 1}}, "b");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Invalid StringChoose map default option [b]");
  }
}

TEST(TypedValues, RejectedTextKeepsTheValue) {
  // Go's flag values write their zero value on a failed Set; here a rejected text from the
  // environment or the parameter store leaves the option as it was.
  int64_t i = 7;
  Int64Value iv(&i);
  EXPECT_EQ(iv.set("abc").error().text(), "parse error");
  EXPECT_EQ(iv.set("9223372036854775808").error().text(), "value out of range");
  EXPECT_EQ(i, 7);
  double f = 2;
  Float64Value fv(&f);
  EXPECT_EQ(fv.set("1e400").error().text(), "value out of range");
  EXPECT_EQ(f, 2);
  bool b = true;
  BoolValue bv(&b);
  EXPECT_EQ(bv.set("yes").error().text(), "parse error");
  EXPECT_TRUE(b);
  Duration d = kSecond;
  DurationValue dv(&d);
  EXPECT_EQ(dv.set("30").error().text(), "parse error");
  EXPECT_EQ(d, kSecond);
  uint64_t u = 1;
  Uint64Value uv(&u);
  EXPECT_EQ(uv.set("-1").error().text(), "parse error");
  EXPECT_EQ(u, 1u);
}

TEST(Redact, MasksURLPasswords) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://user:pw@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"socks5://u:@h", "socks5://u:xxxxx@h"},
      {"https://u:p@ss:w@h/path?q=1", "https://u:xxxxx@h/path?q=1"},
      {"http://u:pa/ss@h", "http://u:xxxxx@h"},
      {"/run/x@y:z", "/run/x@y:z"},
      {"u:p@host", "u:p@host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactURLPassword(c.in), c.want);
  }
  EXPECT_EQ(redactURLList("ftp://a:b@h/x,/run/y,http://c:d@e"),
            "ftp://a:xxxxx@h/x,/run/y,http://c:xxxxx@e");
}

}  // namespace
}  // namespace bm::config
