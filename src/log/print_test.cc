#include "log/print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace bm::log {
namespace {

enum Plain { kZero, kOne };

TEST(PrintTest, SprintSpacesOnlyBetweenNonTexts) {
  const std::string s = "str";
  const std::string_view v = "view";
  const char* p = "ptr";
  const char* null_text = nullptr;
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {sprint("a", 1, 2, "b", 3), "a1 2b3"},
      {sprint(1, 2), "1 2"},
      {sprint("a", "b"), "ab"},
      {sprint(s, v, p), "strviewptr"},
      {sprint(1.5, true), "1.5 true"},
      {sprint(1e6, 1e-5, 100000.0), "1e+06 1e-05 100000"},
      {sprint(1500 * kMillisecond, Duration(0)), "1.5s 0s"},
      {sprint(Error("broken"), 3), "broken 3"},
      {sprint('c', 1), "c1"},
      {sprint(uint8_t{7}, int8_t{-7}), "7 -7"},
      {sprint(nullptr, null_text), "<nil><nil>"},
      {sprint(kOne, -1LL, UINT64_MAX), "1 -1 18446744073709551615"},
      {sprint(""), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PrintTest, SprintlnSpacesAlwaysAndEndsTheLine) {
  EXPECT_EQ(sprintln("a", 1, 2, "b"), "a 1 2 b\n");
  EXPECT_EQ(sprintln("a", "b"), "a b\n");
  EXPECT_EQ(sprintln(2.5), "2.5\n");
  EXPECT_EQ(sprintln(), "\n");
}

}  // namespace
}  // namespace bm::log
