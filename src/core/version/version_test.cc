#include "core/version/version.h"

#include <gtest/gtest.h>

#include <string>

namespace bm::version {
namespace {

TEST(VersionTest, NewIsStrict) {
  struct Case {
    std::string_view text;
    std::string want;  // the text, or the error
  };
  for (const Case& c :
       {Case{"1.2.3", "1.2.3"}, Case{"01.2.3", "1.2.3"}, Case{"03.010.2", "3.10.2"},
        Case{"0.0.0", "0.0.0"}, Case{"9999.9999.9999", "9999.9999.9999"},
        Case{"1.2", "invalid version string '1.2'"},
        Case{"1.2.3.4", "invalid version string '1.2.3.4'"},
        Case{"1.2.10000", "invalid version string '1.2.10000'"},
        Case{"1..3", "invalid version string '1..3'"},
        Case{"1.2.3-rc1", "invalid version string '1.2.3-rc1'"},
        Case{"1.2.+3", "invalid version string '1.2.+3'"},
        Case{"1.2.-0", "invalid version string '1.2.-0'"}, Case{"", "invalid version string ''"}}) {
    SCOPED_TRACE(c.text);
    Result<Version> v = New(c.text);
    EXPECT_EQ(v ? v->String() : v.error().text(), c.want);
  }
}

TEST(VersionTest, NewGenericCutsReleaseSuffixes) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  for (const Case& c :
       {Case{"5.4.0-1045-aws", "5.4.0"}, Case{"4.19", "4.19.0"}, Case{"6", "6.0.0"},
        Case{"5.10.1.2", "5.10.1"}, Case{"6.1.0-18-amd64", "6.1.0"}, Case{"4.4.0+", "4.4.0"},
        Case{"5.10.1.x", "5.10.1"}, Case{"", "invalid version string ''"},
        Case{"5..1", "invalid version string '5..1'"}, Case{"5.", "invalid version string '5.'"},
        Case{"-rc1", "invalid version string ''"},
        Case{"10000.1-x", "invalid version string '10000.1'"}}) {
    SCOPED_TRACE(c.text);
    Result<Version> v = NewGeneric(c.text);
    EXPECT_EQ(v ? v->String() : v.error().text(), c.want);
  }
}

TEST(VersionTest, ComparePaddedAndSet) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  for (const Case& c :
       {Case{"3.10.0", "3.9.0", 1}, Case{"3.9.0", "3.10.0", -1}, Case{"3.0.0", "3.0.0", 0},
        Case{"03.0.0", "3.0.0", 0}, Case{"2.9999.9999", "3.0.0", -1}, Case{"5.4.1", "5.4.0", 1}}) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    EXPECT_EQ(Compare(New(c.a).value(), New(c.b).value()), c.want);
  }
  Version v = New("3.10.0").value();
  EXPECT_EQ(v.Padded(), "0003.0010.0000");
  EXPECT_EQ(v.Padded(2), "03.10.00");
  EXPECT_EQ(v.Padded(1), "3.10.0");
  EXPECT_EQ(v.Padded(0), "0003.0010.0000");
  EXPECT_EQ(Version().String(), "0.0.0");

  ASSERT_TRUE(v.Set("04.5.6").has_value());
  EXPECT_EQ(v.String(), "4.5.6");
  Status bad = v.Set("4.5");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid version string '4.5'");
  EXPECT_EQ(v.String(), "4.5.6");
  EXPECT_EQ(Compare(v, NewGeneric("4.5.6-generic").value()), 0);
}

}  // namespace
}  // namespace bm::version
