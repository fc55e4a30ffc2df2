#include "agents/queryagent/queryagent.h"

#include <gtest/gtest.h>

namespace bm::queryagent {
namespace {

TEST(QueryAgentValues, AtProcessStart) {
  EXPECT_EQ(SupportIPv6().text(), "auto");
  EXPECT_TRUE(SupportIPv6().set("true"));
  EXPECT_EQ(SupportIPv6().text(), "true");
  EXPECT_FALSE(SupportIPv6().set("maybe"));
  EXPECT_TRUE(DebugQueries().empty());
}

}  // namespace
}  // namespace bm::queryagent
