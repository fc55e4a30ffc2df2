#include "core/text/sprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <unordered_map>
#include <vector>

namespace bm::text {
namespace {

TEST(Sprint, Spacing) {
  EXPECT_EQ(Sprint("a", 1, 2, "b", true, false, "c"), "a1 2btrue falsec");
  EXPECT_EQ(Sprint(1.5, kSecond, Error("boom")), "1.5 1s boom");
  EXPECT_EQ(Sprint(std::string("x"), std::string_view("y"), 'z'), "xyz");
  EXPECT_EQ(Sprintln("a", 1, 2, "b"), "a 1 2 b\n");
  EXPECT_EQ(Sprintln("a", ""), "a \n");
  EXPECT_EQ(Sprintln(), "\n");
}

TEST(Sprint, ValueForms) {
  EXPECT_EQ(ValueText(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(ValueText(std::vector<int>{}), "[]");
  EXPECT_EQ(ValueText(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  std::unordered_map<int, std::string> um{{10, "x"}, {2, "y"}, {-1, "z"}};
  EXPECT_EQ(ValueText(um), "map[-1:z 2:y 10:x]");
  EXPECT_EQ(ValueText(std::vector<double>{1e6, 0.5}), "[1e+06 0.5]");
  EXPECT_EQ(ValueText(Status(Ok())), "<nil>");
  EXPECT_EQ(ValueText(Status(Err("bad"))), "bad");
  EXPECT_EQ(ValueText(std::optional<int>()), "<nil>");
  EXPECT_EQ(ValueText(90 * kMinute), "1h30m0s");
  EXPECT_EQ(fmt::format("addrs: {}", Val(std::vector<std::string>{"10.0.0.1", "::1"})),
            "addrs: [10.0.0.1 ::1]");
  EXPECT_EQ(QList(std::vector<std::string>{"a b", "c\""}), R"(["a b" "c\""])");
}

// The verbs the system's texts use, written as fmt formats, give Go's bytes.
TEST(Sprint, GoVerbsThroughFmt) {
  struct Case {
    std::string got;
    const char* want;  // Go's output of the matching Sprintf
  } cases[] = {
      {fmt::format("{}", "text"), "text"},  // %s
      {fmt::format("{}", -42), "-42"},      // %d
      {fmt::format("{}", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {fmt::format("{}", Val(7)), "7"},             // %v
      {fmt::format("{}", Q("a\tb")), "\"a\\tb\""},  // %q
      {fmt::format("{}", true), "true"},            // %t
      {fmt::format("{:x}", 48879), "beef"},         // %x
      {fmt::format("{:X}", 48879), "BEEF"},         // %X
      {fmt::format("{:x}", -255), "-ff"},
      {fmt::format("{:016x}", uint64_t{0xdeadbeef}), "00000000deadbeef"},  // %016x
      {fmt::format("{:016x}", int64_t{-255}), "-0000000000000ff"},
      {fmt::format("{:016x}", uint64_t{0xfedcba9876543210}), "fedcba9876543210"},
      {fmt::format("{:<27}|", "cntMetrics"), "cntMetrics                 |"},  // %-27s
      {PadRight("h\xc3\xa9", 5) + "|", "h\xc3\xa9   |"},
      {PadRight("\xe6\x97\xa5\xe6\x9c\xac", 4) + "|", "\xe6\x97\xa5\xe6\x9c\xac  |"},
      {PadLeft("ab", 4), "  ab"},
      {fmt::format("{:.1f}", 0.05), "0.1"},    // %.1f
      {fmt::format("{:.2f}", 2.675), "2.67"},  // %.2f
      {fmt::format("{:.1f}", V{HUGE_VAL}), "+Inf"},
      {fmt::format("{:.2f}", V{NAN}), "NaN"},
      {fmt::format("{}", V{1e6}), "1e+06"},
      {fmt::format("{:e}", V{1234.5678}), "1.234568e+03"},
      {fmt::format("{:08.3f}", V{-1.5}), "-001.500"},
      {fmt::format("{:8.1f}", V{2.25}), "     2.2"},
      {fmt::format("{:<6}|", V{0.5}), "0.5   |"},
      {fmt::format("{:08.1f}", V{-HUGE_VAL}), "    -Inf"},
      {fmt::format("{}", Rune(0x263a)), "\xe2\x98\xba"},  // %c
      {fmt::format("{}", 'A'), "A"},
      {Hex("\x01\xab"), "01ab"},  // %x of bytes
      {HexUpper("\x01\xab"), "01AB"},
      {fmt::format("100%"), "100%"},  // %%
      {fmt::format("{}", D{1500 * kMicrosecond}), "1.5ms"},
      {fmt::format("{}", Val(Status(Ok()))), "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace bm::text
