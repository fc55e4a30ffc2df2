#include "agents/queryagent/filter/audit/audit.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/fake_event.h"

namespace bm::queryagent::filter::audit {
namespace {

constexpr int64_t kT0 = 1700000040;

TEST(AuditFilter, MatchingQueriesBecomeAuditSamples) {
  struct Step {
    int64_t dt;
    uint64_t id;
    std::string text;
    Result in;
    const char* want;
  } script[] = {
      {0, 1, "get secret:1", Result(), "[SAMPLE|IMPORTANT|AUDIT]"},
      {0, 1, "get secret:1", Result(), "[IMPORTANT|AUDIT|RATELIMITED]"},  // same second
      {0, 1, "get secret:1", kSample, "[SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0, 2, "get plain", kSample, "[SAMPLE]"},
      {1, 1, "", Result(), "[SAMPLE|IMPORTANT|AUDIT]"},          // audited: the text is not needed
      {1, 3, "get \xff", Result(), "[SAMPLE|IMPORTANT|AUDIT]"},  // invalid byte reads as U+FFFD
      {2, 4, "GET SECRET:1", Result(), "[PASSTHROUGH]"},
  };
  auto f = New("^get (secret:|.$)");
  ASSERT_TRUE(f.has_value()) << f.error().text();
  auto& audit = dynamic_cast<AuditFilter&>(**f);
  for (const auto& s : script) {
    SCOPED_TRACE(testing::Message() << "t+" << s.dt << " id " << s.id);
    FakeEvent e;
    e.query_id = s.id;
    e.text = s.text;
    EXPECT_EQ(audit.Check(bm::Time::fromUnix(kT0 + s.dt, 0), e, s.in).String(), s.want);
  }
  EXPECT_EQ(audit.auditedCount(), 2u) << "one entry per distinct matching query";
}

TEST(AuditFilter, InvalidPatterns) {
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"(", "Invalid audit pattern: missing ): ("},
      {"a\\C", "Invalid audit pattern: invalid escape sequence: `\\C`"},
      {"(?<n>a)", "Invalid audit pattern: invalid perl operator: (?<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto f = New(c.pattern);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), c.error);
  }
}

}  // namespace
}  // namespace bm::queryagent::filter::audit
