#include "agents/dbagent/query_tags.h"

#include <gtest/gtest.h>

namespace bm::dbagent {
namespace {

TEST(QueryTags, AllowSetWinsOverDenySet) {
  struct Case {
    std::vector<std::string> allowed, denied;
    std::string key;
    bool taken;
  };
  const Case cases[] = {
      {{}, {}, "anything", true},   {{}, {"uuid"}, "uuid", false},
      {{}, {"uuid"}, "app", true},  {{"app"}, {"app"}, "app", true},
      {{"app"}, {}, "uuid", false}, {{"app"}, {"uuid"}, "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    SetAllowedTagNames(c.allowed);
    SetDeniedTagNames(c.denied);
    EXPECT_EQ(TagNameTaken(*AllowedTagNames(), *DeniedTagNames(), c.key), c.taken);
  }
  SetAllowedTagNames({});
  SetDeniedTagNames({});
}

TEST(QueryTags, SnapshotOutlivesReplacement) {
  SetDeniedTagNames({"a", "b"});
  auto before = DeniedTagNames();
  SetDeniedTagNames({"c"});
  EXPECT_EQ(*before, (TagNameSet{"a", "b"}));
  EXPECT_EQ(*DeniedTagNames(), (TagNameSet{"c"}));
  SetDeniedTagNames({});
}

}  // namespace
}  // namespace bm::dbagent
