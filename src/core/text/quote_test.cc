#include "core/text/quote.h"

#include <gtest/gtest.h>

namespace bm::text {
namespace {

TEST(Quote, EscapesAsGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},             // é kept
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xff\xfe", R"("\xff\xfe")"},            // invalid UTF-8
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is printable
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Quote, FmtWrapper) {
  EXPECT_EQ(fmt::format("open {}: x", Q("/a b\n")), "open \"/a b\\n\": x");
  EXPECT_EQ(fmt::format("[{:>6}]", Q("a")), "[   \"a\"]");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune(0x263a), "'\xe2\x98\xba'");
}

}  // namespace
}  // namespace bm::text
