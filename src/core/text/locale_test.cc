// The kit must give the same bytes whatever locale the process runs in. ctest runs this in the
// C locale; run it with LC_ALL set (for example LC_ALL=tr_TR.UTF-8, LOCPATH for a locale made by
// localedef) to check another one: the test adopts the environment's locale first.
#include <gtest/gtest.h>

#include <clocale>
#include <locale>

#include "core/text/ascii.h"
#include "core/text/duration.h"
#include "core/text/float.h"
#include "core/text/strconv.h"
#include "core/text/timefmt.h"

namespace bm::text {
namespace {

TEST(Locale, TextsDoNotDependOnTheProcessLocale) {
  const char* name = std::setlocale(LC_ALL, "");
  if (name == nullptr) {
    name = std::setlocale(LC_ALL, "C.UTF-8");
  }
  try {
    std::locale::global(std::locale(""));
  } catch (const std::exception&) {
    // The C++ library does not know the environment's locale; the C one is enough.
  }
  SCOPED_TRACE(name != nullptr ? name : "C");
  EXPECT_EQ(ParseFloat("1.5", 64), 1.5);
  EXPECT_FALSE(ParseFloat("1,5", 64).has_value());
  EXPECT_EQ(ParseFloat("INF", 64), HUGE_VAL);
  EXPECT_EQ(ParseFloat("0x1P-2", 64), 0.25);
  EXPECT_EQ(FormatFloat(1234.5, 'f', -1), "1234.5");
  EXPECT_EQ(FormatFloat(1e6, 'g', -1), "1e+06");
  EXPECT_EQ(fmt::format("{:.2f}", 1234.5), "1234.50");
  EXPECT_EQ(fmt::format("{}", 1234567), "1234567");
  EXPECT_EQ(ParseInt("0XFF", 0, 64), 255);
  EXPECT_EQ(ParseBool("TRUE"), true);
  EXPECT_EQ(toLowerAscii("TITLE"), "title");  // no dotless i under tr_TR
  EXPECT_EQ(toUpperAscii("quit"), "QUIT");
  EXPECT_TRUE(equalFoldAscii("INFO", "info"));
  EXPECT_EQ(FormatDuration(1500 * kMillisecond), "1.5s");
  EXPECT_EQ(ParseDuration("1.5s"), 1500 * kMillisecond);
  EXPECT_EQ(FormatRFC1123Z(Time::fromUnix(1671193138, 0), true), "Fri, 16 Dec 2022 12:18:58 +0000");
  std::setlocale(LC_ALL, "C");
  std::locale::global(std::locale::classic());
}

}  // namespace
}  // namespace bm::text
