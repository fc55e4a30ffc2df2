#include "agents/queryagent/filter/debug_queries/debug_queries.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/fake_event.h"

namespace bm::queryagent::filter::debug_queries {
namespace {

TEST(DebugQueriesFilter, ListedQueriesAreImportantSamples) {
  EXPECT_TRUE(isDummy(*New({})));
  EXPECT_TRUE(isDummy(*New({{0, true}, {5, false}})));

  FilterPtr f = New({{0, true}, {5, false}, {7, true}, {9, true}});
  auto* d = dynamic_cast<DebugQueriesFilter*>(f.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ids(), (std::unordered_set<uint64_t>{7, 9}));
  struct Case {
    uint64_t id;
    Result in, want;
  } cases[] = {
      {7, Result(), kSample | kImportant},
      {9, kAuditMarker, kSample | kImportant | kAuditMarker},
      {5, Result(), Result()},
      {0, kSample, kSample},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FakeEvent e;
    e.query_id = c.id;
    EXPECT_EQ(f->Check(bm::Time::fromUnix(1700000040, 0), e, c.in), c.want);
  }
}

}  // namespace
}  // namespace bm::queryagent::filter::debug_queries
