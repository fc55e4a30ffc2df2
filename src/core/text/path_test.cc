#include "core/text/path.h"

#include <gtest/gtest.h>

namespace bm::text {
namespace {

TEST(Path, JoinAndClean) {
  EXPECT_EQ(Join({"", "", "/x"}), "/x");
  EXPECT_EQ(Join({"/run/", "/x"}), "/run/x");
  EXPECT_EQ(Join({"", "", ""}), "");
  EXPECT_EQ(Join({"a", ".."}), ".");
  EXPECT_EQ(Join({"/var/log", "du-derur-uvadu_7.log"}), "/var/log/du-derur-uvadu_7.log");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},
               {"/", "/"},
               {"//a//b/", "/a/b"},
               {"a/./b", "a/b"},
               {"a/b/..", "a"},
               {"/..", "/"},
               {"../..", "../.."},
               {"a/../../b", "../b"},
               {"/a/b/../../..", "/"},
               {"./", "."},
               {"..a/b", "..a/b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

TEST(Path, BaseAndDir) {
  EXPECT_EQ(Base("/a/b.log"), "b.log");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Dir("/a/b.log"), "/a");
  EXPECT_EQ(Dir("b.log"), ".");
  EXPECT_EQ(Dir("/b"), "/");
}

}  // namespace
}  // namespace bm::text
