#include "agents/queryagent/filter/pattern/pattern.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/fake_event.h"

namespace bm::queryagent::filter::pattern {
namespace {

TEST(PatternFilter, WhitelistAndBlacklist) {
  struct Case {
    const char* white;
    const char* black;
    std::string text;
    bool dropped;
  } cases[] = {
      {"^get ", "", "get k", false},
      {"^get ", "", "set k v", true},
      {"^get ", "", "", true},
      {"user", "", "hget user:1 f", false},  // anywhere in the text
      {"", "password|token", "get token:1", true},
      {"", "password|token", "get k", false},
      {"", "password|token", "", false},
      {"^h?get ", "secret", "get secret", true},  // the blacklist wins
      {"^h?get ", "secret", "hget k f", false},
      {"^h?get ", "secret", "del k", true},
      {"^get .$", "", "get \xff", false},  // an invalid byte reads as one rune
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.white << " / " << c.black << " on " << c.text);
    auto f = New(c.white, c.black);
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(isDummy(**f));
    FakeEvent e;
    e.text = c.text;
    EXPECT_EQ((*f)->Check(bm::Time::fromUnix(1700000040, 0), e, kSample),
              c.dropped ? kSample | kDrop : kSample);
  }
}

TEST(PatternFilter, Constructor) {
  auto none = New("", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(isDummy(**none));
  struct Case {
    const char* white;
    const char* black;
    const char* error;
  } cases[] = {
      {"(", "", "Invalid whitelist pattern: missing ): ("},
      {"", "a{1001}", "Invalid blacklist pattern: invalid repetition size: {1001}"},
      {"ok", "\\C", "Invalid blacklist pattern: invalid escape sequence: `\\C`"},
      {"[a", "(", "Invalid whitelist pattern: missing ]: [a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto f = New(c.white, c.black);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), c.error);
  }
}

}  // namespace
}  // namespace bm::queryagent::filter::pattern
