#include "agents/queryagent/filter/long_running/long_running.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/fake_event.h"

namespace bm::queryagent::filter::long_running {
namespace {

TEST(LongRunningFilter, Cases) {
  struct Case {
    double threshold;
    int64_t ns;
    Result want;
  } cases[] = {
      {1.0, 1000, kUnimportantMarker},  // the decoder's not-measured value
      {1e-7, 1000, kSample | kImportant},
      {1.0, 0, kUnimportantMarker},
      {1.0, 999999999, Result()},  // the longest Redis duration stays below 1 s
      {1.0, 1000000000, Result()},
      {1.0, 1000000001, kSample | kImportant},
      {1e-6, 1000, kUnimportantMarker},  // exactly 1e-6 s is not above it
      {1e-6, 1001, kSample | kImportant},
      {0.5, 1001, Result()},
      {0.5, -5, Result()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threshold << " s, " << c.ns << " ns");
    LongRunningFilter f(c.threshold);
    FakeEvent e;
    e.duration = bm::Duration{c.ns};
    EXPECT_EQ(f.Check(bm::Time::fromUnix(1700000040, 0), e, Result()).String(), c.want.String());
  }
}

}  // namespace
}  // namespace bm::queryagent::filter::long_running
