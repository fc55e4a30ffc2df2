#include "core/text/ascii.h"

#include <gtest/gtest.h>

namespace bm::text {
namespace {

TEST(Ascii, LowerAndFoldTouchOnlyAscii) {
  EXPECT_EQ(toLowerAscii("GET Key\xc3\x89I"), "get key\xc3\x89i");
  std::string s = "HeLLo\xc4\xb0";
  lowerAsciiInPlace(s);
  EXPECT_EQ(s, "hello\xc4\xb0");
  EXPECT_EQ(toUpperAscii("auth\xff"), "AUTH\xff");
  EXPECT_TRUE(equalFoldAscii("MiGrAtE", "migrate"));
  EXPECT_TRUE(equalFoldAscii("", ""));
  EXPECT_FALSE(equalFoldAscii("i", "\xc4\xb1"));
  EXPECT_FALSE(equalFoldAscii("ab", "abc"));
  EXPECT_FALSE(equalFoldAscii("[", "{"));  // differ by 0x20 but not letters
}

TEST(Ascii, HexDigits) {
  const std::string_view digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) {
    SCOPED_TRACE(digits[i]);
    EXPECT_EQ(hexDigitValue(digits[i]), values[i]);
    EXPECT_TRUE(isHexDigitAscii(digits[i]));
  }
  for (char c : std::string_view("gG/:@`x \0\xff\xe0", 11)) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(hexDigitValue(c), -1);
    EXPECT_FALSE(isHexDigitAscii(c));
  }
}

TEST(Ascii, TrimAsciiSpace) {
  EXPECT_EQ(trimAsciiSpace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(trimAsciiSpace("   "), "");
  EXPECT_EQ(trimAsciiSpace("\xc2\xa0x"), "\xc2\xa0x");
  EXPECT_TRUE(isSpaceAscii('\v'));
  EXPECT_FALSE(isSpaceAscii('\0'));
}

TEST(Ascii, TrimSpaceUnicode) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {" \t a \n", "a"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},              // no-break space, ideographic space
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\xa9", "x"},  // NEL, line and paragraph separators
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // zero-width space is not white space
      {"\xffx\xa0", "\xffx\xa0"},                  // invalid bytes stop the trimming
      {" \xa0", "\xa0"},
      {"", ""},
      {" \xe3\x80\x80 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace bm::text
