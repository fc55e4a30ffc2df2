#include "agents/queryagent/filter/audit_first/audit_first.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/fake_event.h"

namespace bm::queryagent::filter::audit_first {
namespace {

constexpr int64_t kT0 = 1700000040;

TEST(AuditFirst, FirstOfEachQueryAndUserInAnHour) {
  struct Step {
    int64_t dt;
    uint64_t id;
    std::string user;
    const char* want;
  } script[] = {
      {0, 1, "alice", "[SAMPLE|IMPORTANT|AUDIT]"},
      {1, 1, "alice", "[PASSTHROUGH]"},
      {1, 1, "bob", "[SAMPLE|IMPORTANT|AUDIT]"},
      {1, 2, "alice", "[SAMPLE|IMPORTANT|AUDIT]"},
      {1, 0x0100000000000000, "", "[SAMPLE|IMPORTANT|AUDIT]"},
      {1, 1, "", "[SAMPLE|IMPORTANT|AUDIT]"},
      {3600, 1, "alice", "[PASSTHROUGH]"},  // 3599 s after the last event of the pair
      // Every event refreshes the stamp: an hour after the previous one, not the first.
      {7199, 1, "alice", "[PASSTHROUGH]"},
      {10799, 1, "alice", "[SAMPLE|IMPORTANT|AUDIT]"},
  };
  auto f = New(7500);
  ASSERT_TRUE(f.has_value());
  for (const auto& s : script) {
    SCOPED_TRACE(testing::Message() << "t+" << s.dt << " id " << s.id << " " << s.user);
    FakeEvent e;
    e.query_id = s.id;
    e.user = s.user;
    EXPECT_EQ((*f)->Check(bm::Time::fromUnix(kT0 + s.dt, 0), e, Result()).String(), s.want);
  }
  auto bad = New(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace bm::queryagent::filter::audit_first
