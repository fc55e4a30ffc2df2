#include "agents/sys/ps/bindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace bm::sys::ps {
namespace {

// Resolves as a hosts file with "::1 localhost" before "127.0.0.1 localhost" would, so that the
// sorting after resolution shows.
Result<std::vector<xnet::IP>> fakeResolver(const std::string& host) {
  if (host == "localhost") {
    return std::vector<xnet::IP>{*xnet::parseIP("::1"), xnet::IP::v4(127, 0, 0, 1)};
  }
  if (host == "redis.example") {
    return std::vector<xnet::IP>{xnet::IP::v4(10, 0, 0, 9)};
  }
  return Err("lookup " + host + ": no such host");
}

constexpr std::string_view kNs = "HN=0123456789ab";

TEST(ParseBindingsTest, CanonicalTexts) {
  struct Case {
    std::string_view text;
    bool resolve;
    std::optional<std::string> want;  // String() of the result
  };
  const std::string ns(kNs);
  const Case cases[] = {
      {"10.0.0.5:6379", false, "10.0.0.5:6379"},
      {"10.0.0.5:6379", true, "10.0.0.5:6379"},
      {"10.0.0.5", false, std::nullopt},
      {"10.0.0.5:", true, std::nullopt},
      {"10.0.0.5:65535", false, "10.0.0.5:65535"},
      {"10.0.0.5:65536", true, std::nullopt},
      {"10.0.0.5:0", false, "10.0.0.5:0"},
      {"010.0.0.5:6379", false, std::nullopt},
      {"0:6379", false, "[::]:6379"},
      {"0.0.0.0:6379", false, "0.0.0.0:6379"},
      {"::1:6379", false, "[::1]:6379"},
      {"[::1]:6379", true, "[::1]:6379"},
      {"[::ffff:10.0.0.5]:80", false, "10.0.0.5:80"},
      {"", false, std::nullopt},
      {"", true, std::nullopt},
      {",", false, std::nullopt},
      // Without resolve the order is kept; with it the list is sorted. Duplicates stay.
      {"[::1]:6379,10.0.0.5:6379", false, "[::1]:6379,10.0.0.5:6379"},
      {"[::1]:6379,10.0.0.5:6379", true, "10.0.0.5:6379,[::1]:6379"},
      {"10.0.0.5:6379,10.0.0.5:6379", false, "10.0.0.5:6379,10.0.0.5:6379"},
      {"10.0.0.5:6379,10.0.0.5:6379", true, "10.0.0.5:6379,10.0.0.5:6379"},
      {"10.0.0.5:6379,", false, std::nullopt},
      {"10.0.0.5:6379, 10.0.0.6:6379", false, std::nullopt},
      {"10.0.0.5:6379, 10.0.0.6:6379", true, std::nullopt},
      // Host names only with resolve; every address of the host, then sorted.
      {"localhost:6380", false, std::nullopt},
      {"localhost:6380", true, "127.0.0.1:6380,[::1]:6380"},
      {"redis.example:6379,localhost:1", true, "10.0.0.9:6379,127.0.0.1:1,[::1]:1"},
      {"nowhere.example:6379", true, std::nullopt},
      {"localhost:6380,nowhere.example:6379", true, std::nullopt},
      // Namespace forms.
      {"HN=0123456789ab@(10.0.0.5:6379)", false, "HN=0123456789ab@(10.0.0.5:6379)"},
      {"HN=0123456789ab@(0:6379,localhost:1)", true, ns + "@(127.0.0.1:1,[::1]:1,[::]:6379)"},
      {"HN=0123456789ab@(10.0.0.5:6379,10.0.0.5:6379)", false,
       ns + "@(10.0.0.5:6379,10.0.0.5:6379)"},
      {"@(10.0.0.5:6379)", false, std::nullopt},
      {"HN=0123456789ab@(10.0.0.5:6379", false, std::nullopt},
      {"HN=0123456789ab@10.0.0.5:6379", false, std::nullopt},
      {"HN=0123456789ab@()", false, std::nullopt},
      {"HN=0123456789ab@(", false, std::nullopt},
      {"HN=0123456789ab@(10.0.0.5:6379)@(1.2.3.4:1)", false, std::nullopt},
      {"HN=0123456789ab@(10.0.0.5:6379))", false, std::nullopt},
      {"10.0.0.5:6379@", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.resolve ? " (resolve)" : ""));
    std::optional<Bindings> b = ParseBindings(c.text, c.resolve, fakeResolver);
    ASSERT_EQ(b.has_value(), c.want.has_value()) << String(b);
    if (b) {
      EXPECT_EQ(b->String(), *c.want);
      EXPECT_FALSE(b->bind().empty());
      // The canonical text parses to itself.
      EXPECT_EQ(String(ParseBindings(b->String(), false)), *c.want);
    }
  }
}

TEST(ParseBindingsTest, NamespaceAndIPv6) {
  std::optional<Bindings> b = ParseBindings("HN=0123456789ab@(10.0.0.5:6379)", false);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ns(), kNs);
  EXPECT_EQ(b->bind(), std::vector<std::string>{"10.0.0.5:6379"});
  EXPECT_FALSE(b->RequiresIPv6());
  EXPECT_TRUE(ParseBindings("10.0.0.5:6379,0:6379", false)->RequiresIPv6());
  EXPECT_FALSE(ParseBindings("[::ffff:10.0.0.5]:80", false)->RequiresIPv6());
  EXPECT_EQ(String(std::nullopt), "");
}

TEST(ParseBindingsTest, SystemResolverGivesLocalhostInSortedOrder) {
  std::optional<Bindings> b = ParseBindings("localhost:6380", true);
  ASSERT_TRUE(b.has_value());
  // This machine's hosts file may or may not name ::1 for localhost; what it names comes sorted.
  const std::vector<std::string>& items = b->bind();
  EXPECT_NE(std::find(items.begin(), items.end(), "127.0.0.1:6380"), items.end());
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
  if (items.size() == 2) {
    EXPECT_EQ(b->String(), "127.0.0.1:6380,[::1]:6380");
  }
}

TEST(ContainsTest, SubsetOrSameOrder) {
  auto p = [](std::string_view text) { return ParseBindings(text, false); };
  const std::string a = "10.0.0.1:1", b = "10.0.0.2:2", c = "10.0.0.3:3";
  struct Case {
    std::optional<Bindings> x, y;
    bool want;
    std::string_view what;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, "both absent"},
      {p(a), std::nullopt, false, "second absent"},
      {std::nullopt, p(a), false, "first absent"},
      {p(a + "," + b + "," + c), p(c + "," + a), true, "subset in another order"},
      {p(a + "," + b + "," + c), p(c + ",10.0.0.4:4"), false, "not a subset"},
      {p(b + "," + a), p(a + "," + b), false, "same count, other order"},
      {p(a + "," + b), p(a + "," + b), true, "same items, same order"},
      {p(a), p(a + "," + b), false, "fewer items"},
      {p("HN=0123456789ab@(" + a + "," + b + ")"), p(a), false, "other namespace"},
      {p("HN=0123456789ab@(" + a + "," + b + ")"), p("HN=0123456789ab@(" + b + ")"), true,
       "same namespace, subset"},
      {p(a + "," + a), p(a), true, "duplicate holds the item"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(Contains(k.x, k.y), k.want);
  }
  EXPECT_TRUE(Equal(p(a + "," + b), p(a + "," + b)));
  EXPECT_FALSE(Equal(p(a + "," + b), p(b + "," + a)));
  EXPECT_TRUE(Equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(Equal(p(a), std::nullopt));
}

TEST(SanitizedBindsTest, ProcessSocketItems) {
  const std::string_view items[] = {"0:6379", "[::ffff:127.0.0.1]:6379", "[::1]:6379"};
  std::optional<std::vector<std::string>> got = sanitizedBinds(items, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"[::]:6379", "127.0.0.1:6379", "[::1]:6379"}));
  EXPECT_FALSE(sanitizedBinds(std::span<const std::string_view>(), false).has_value());
  EXPECT_FALSE(sanitizedBinds(std::span<const std::string_view>(), true).has_value());
  const std::string_view bad[] = {"0:6379", "x"};
  EXPECT_FALSE(sanitizedBinds(bad, false).has_value());
}

}  // namespace
}  // namespace bm::sys::ps
