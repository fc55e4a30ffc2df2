#include "core/digest/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::digest {
namespace {

TEST(DigestSettingsTest, DelimitersFlag) {
  struct Case {
    std::string in;
    bool ok;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {";", true, "; "},  {"= ", true, "= "},   {"", true, "  "},
      {":=", true, ":="}, {"abc", false, "= "},  // a refused value leaves the previous one
  };
  delimitersFlag f(kDefaultTagDelimiters);
  EXPECT_EQ(f.String(), "= ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    if (!c.ok) {
      ASSERT_TRUE(f.Set("= ").has_value());
    }
    auto st = f.Set(c.in);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), "too many delimiters provided");
    }
    EXPECT_EQ(f.String(), c.stored);
  }
}

TEST(DigestSettingsTest, ListsAndTagSets) {
  SetCollapsibleIdPrefix({"cart", ":user", "cart"});
  EXPECT_EQ(GetCollapsibleIdPrefix(), (std::vector<std::string>{"cart", ":user", "cart"}));
  SetStopwords({"a"});
  SetStopwords({"b", "c"});
  EXPECT_EQ(GetStopwords(), (std::vector<std::string>{"b", "c"}));

  EXPECT_FALSE(GetDenylistedTags().has_value());
  SetDenylistedTags({"", "origin", "x", "origin"});
  EXPECT_EQ(GetDenylistedTags(), (std::set<std::string>{"origin", "x"}));
  SetDenylistedTags({""});
  EXPECT_FALSE(GetDenylistedTags().has_value());
  SetAllowlistedTags({"origin"});
  EXPECT_EQ(GetAllowlistedTags(), (std::set<std::string>{"origin"}));
  SetCollapsibleIdPrefix({});
}

TEST(DigestSettingsTest, ByteTable) {
  const auto& t = ByteTable();
  EXPECT_EQ(t['\t'], ' ');
  EXPECT_EQ(t['\n'], ' ');
  EXPECT_EQ(t['A'], 'a');
  EXPECT_EQ(t['Z'], 'z');
  EXPECT_EQ(t['a'], 'a');
  EXPECT_EQ(t[0xC3], 0xC3);
}

}  // namespace
}  // namespace bm::digest
