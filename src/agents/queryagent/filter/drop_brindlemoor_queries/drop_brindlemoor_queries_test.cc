#include "agents/queryagent/filter/drop_brindlemoor_queries/drop_brindlemoor_queries.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/fake_event.h"

namespace bm::queryagent::filter::drop_brindlemoor_queries {
namespace {

TEST(DropBrindlemoorQueriesFilter, Cases) {
  struct Case {
    std::string text;
    Result want;
  } cases[] = {
      {"", kSample},
      {"get k", kSample},
      {"sampleexplain", kSample | kDrop},
      {"get /* sampleexplain */ k", kSample | kDrop},
      {"get SAMPLEEXPLAIN", kSample},
      {"sampleexplai", kSample},
  };
  DropBrindlemoorQueriesFilter f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeEvent e;
    e.text = c.text;
    EXPECT_EQ(f.Check(bm::Time::fromUnix(1700000040, 0), e, kSample), c.want);
  }
}

}  // namespace
}  // namespace bm::queryagent::filter::drop_brindlemoor_queries
