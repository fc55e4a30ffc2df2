#include "agents/queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "agents/queryagent/filter/fake_event.h"

namespace bm::queryagent::filter {
namespace {

TEST(Result, StringAndPredicates) {
  struct Case {
    uint8_t bits;
    const char* text;
  } cases[] = {
      {0, "[PASSTHROUGH]"},
      {1, "[DROP]"},
      {6, "[SAMPLE|IMPORTANT]"},
      {8, "[]"},
      {14, "[SAMPLE|IMPORTANT|AUDIT]"},
      {16, "[RATELIMITED]"},
      {32, "[UNIMPORTANT]"},
      {36, "[IMPORTANT]"},
      {63, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {34, "[SAMPLE|UNIMPORTANT]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(Result(c.bits).String(), c.text);
  }
  EXPECT_FALSE(Result(8).Audit());
  EXPECT_TRUE(Result(12).Audit());
  EXPECT_TRUE(Result(32).Unimportant());
  EXPECT_FALSE(Result(36).Unimportant());
  EXPECT_EQ((kSample | kImportant | kRateLimited).without(kSample), kImportant | kRateLimited);
}

// Records what it saw and answers fixed bits.
class Recorder final : public Filter {
 public:
  explicit Recorder(Result add) : add_(add) {}
  Result Check(bm::Time, const Event&, Result r) override {
    seen.push_back(r);
    return r | add_;
  }
  std::vector<Result> seen;

 private:
  Result add_;
};

TEST(FilterChain, PassesResultsOnAndStopsAtDrop) {
  auto a = std::make_shared<Recorder>(kSample);
  auto b = std::make_shared<Recorder>(kImportant);
  auto dropper = std::make_shared<Recorder>(kDrop);
  auto after = std::make_shared<Recorder>(kRateLimited);
  FakeEvent e;
  bm::Time now = bm::Time::fromUnix(1700000040, 0);

  FilterChain chain = NewFilterChain({a, nullptr, Dummy(), b, std::make_shared<DummyFilter>()});
  ASSERT_EQ(chain.filters().size(), 2u);
  EXPECT_EQ(chain.Check(now, e), kSample | kImportant);
  EXPECT_EQ(b->seen, std::vector<Result>{kSample});

  FilterChain stopping = NewFilterChain({a, dropper, after});
  EXPECT_EQ(stopping.Check(now, e), kSample | kDrop);
  EXPECT_TRUE(after->seen.empty());
  EXPECT_EQ(dropper->seen, std::vector<Result>{kSample}) << "each chain check starts at 0";

  EXPECT_EQ(NewFilterChain({}).Check(now, e), Result());
}

}  // namespace
}  // namespace bm::queryagent::filter
