#include "agents/queryagent/filter/limit/limit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/queryagent/filter/fake_event.h"
#include "log/log.h"
#include "testing/log_capture.h"

namespace bm::queryagent::filter::limit {
namespace {

constexpr int64_t kMinute0 = 1700000040;  // a whole minute
const Result kWanted = kSample | kImportant;
const Result kAudit = kSample | kImportant | kAuditMarker;

TEST(LimitFilter, BudgetsPerMinute) {
  struct Step {
    int64_t dt;
    uint64_t id;
    Result in;
    const char* want;
  } script[] = {
      {0, 1, kWanted, "[SAMPLE|IMPORTANT]"},
      {1, 1, kWanted, "[IMPORTANT|RATELIMITED]"},  // same query, same minute
      {2, 2, kWanted, "[SAMPLE|IMPORTANT]"},
      {3, 3, kWanted, "[IMPORTANT|RATELIMITED]"},  // the third in the minute
      {4, 9, kSample, "[SAMPLE]"},                 // not important: not counted
      {5, 9, kImportant, "[IMPORTANT]"},
      {6, 4, kAudit, "[SAMPLE|IMPORTANT|AUDIT]"},  // audit samples have their own budget
      {7, 4, kAudit, "[SAMPLE|IMPORTANT|AUDIT]"},  // and no per-query rule
      {8, 5, kAudit, "[IMPORTANT|AUDIT|RATELIMITED]"},
      {59, 3, kWanted, "[IMPORTANT|RATELIMITED]"},
      {60, 3, kWanted, "[SAMPLE|IMPORTANT]"},  // a new minute restores both budgets
      {61, 1, kWanted, "[SAMPLE|IMPORTANT]"},
      {62, 5, kAudit, "[SAMPLE|IMPORTANT|AUDIT]"},
      {63, 2, kWanted, "[IMPORTANT|RATELIMITED]"},
  };
  auto f = New(2);
  ASSERT_TRUE(f.has_value());
  ASSERT_NE(dynamic_cast<LimitFilter*>(f->get()), nullptr);
  for (const auto& s : script) {
    SCOPED_TRACE(testing::Message() << "t+" << s.dt << " id " << s.id);
    FakeEvent e;
    e.query_id = s.id;
    EXPECT_EQ((*f)->Check(bm::Time::fromUnix(kMinute0 + s.dt, 0), e, s.in).String(), s.want);
  }
}

TEST(LimitFilter, Constructor) {
  for (int64_t max : {0, -1}) {
    auto f = New(max);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(isDummy(**f));
  }
  auto one = New(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(dynamic_cast<LimitFilter&>(**one).max(), 1u);
  auto bad = New(1048589);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "NewSketch unsupported size");
}

TEST(LimitFilter, DebugLineOnlyAtDebug) {
  auto capture = std::make_unique<testkit::LogCapture>(log::Level());
  const std::shared_ptr<testkit::LogLines> lines = capture->lines;
  auto f = New(1);
  ASSERT_TRUE(f.has_value());
  FakeEvent e;
  e.query_id = 0xabc;
  bm::Time now = bm::Time::fromUnix(kMinute0, 0);
  EXPECT_EQ((*f)->Check(now, e, kWanted), kWanted);
  e.query_id = 0xdef;
  log::SetLevel(log::INFO);
  EXPECT_EQ((*f)->Check(now, e, kWanted), kImportant | kRateLimited);
  EXPECT_TRUE(lines->all().empty());
  log::SetLevel(log::DEBUG);
  EXPECT_EQ((*f)->Check(now, e, kWanted), kImportant | kRateLimited);
  capture.reset();
  ASSERT_EQ(lines->all().size(), 1u);
  EXPECT_NE(lines->all()[0].find("rate limiting sample for 0000000000000def/query"),
            std::string::npos)
      << lines->all()[0];
}

}  // namespace
}  // namespace bm::queryagent::filter::limit
