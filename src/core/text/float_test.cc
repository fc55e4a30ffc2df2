#include "core/text/float.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bm::text {
namespace {

TEST(FormatFloat, ShortestForms) {
  struct Case {
    double x;
    const char* g;
    const char* f;
    const char* e;
  } cases[] = {
      {1e6, "1e+06", "1000000", "1e+06"},
      {100000, "100000", "100000", "1e+05"},
      {123456789, "1.23456789e+08", "123456789", "1.23456789e+08"},
      {1e-5, "1e-05", "0.00001", "1e-05"},
      {0.0001, "0.0001", "0.0001", "1e-04"},
      {0.1, "0.1", "0.1", "1e-01"},
      {-0.0, "-0", "-0", "-0e+00"},
      {1e23, "1e+23", "100000000000000000000000", "1e+23"},
      {5e-324, "5e-324", nullptr, "5e-324"},
      {HUGE_VAL, "+Inf", "+Inf", "+Inf"},
      {-HUGE_VAL, "-Inf", "-Inf", "-Inf"},
      {NAN, "NaN", "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.g);
    EXPECT_EQ(FormatFloat(c.x, 'g', -1), c.g);
    if (c.f != nullptr) {
      EXPECT_EQ(FormatFloat(c.x, 'f', -1), c.f);
    }
    EXPECT_EQ(FormatFloat(c.x, 'e', -1), c.e);
    EXPECT_EQ(fmt::format("{}", V{c.x}), c.g);
  }
}

TEST(FormatFloat, PrecisionAndJson) {
  EXPECT_EQ(FormatFloat(0.25, 'f', 1), "0.2");  // exact ties round to even
  EXPECT_EQ(FormatFloat(0.35, 'f', 1), "0.3");  // 0.35 is below the tie in binary
  EXPECT_EQ(FormatFloat(2.5, 'f', 0), "2");
  EXPECT_EQ(FormatFloat(1e10, 'g', 3), "1e+10");
  EXPECT_EQ(FormatFloat(100, 'g', 3), "100");
  EXPECT_EQ(FormatFloat(1.0 / 3, 'e', 3), "3.333e-01");
  EXPECT_EQ(FormatFloat(1, 'x', -1), "%x");
  EXPECT_EQ(FormatFloatJSON(1e-7), "1e-7");
  EXPECT_EQ(FormatFloatJSON(1e21), "1e+21");
  EXPECT_EQ(FormatFloatJSON(1e20), "100000000000000000000");
  EXPECT_EQ(FormatFloatJSON(NAN), "null");
  EXPECT_EQ(fmt::format("[{:>8}]", V{1.5}), "[     1.5]");
}

}  // namespace
}  // namespace bm::text
