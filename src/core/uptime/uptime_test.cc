#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace bm::uptime {
namespace {

using std::chrono::milliseconds;

TEST(UptimeTest, WholeSecondsAtLeastOne) {
  ManualClock clock;
  Counter counter(clock);
  struct Step {
    milliseconds at;
    uint32_t seconds;
  };
  milliseconds now{0};
  for (const Step& s : {Step{milliseconds(0), 1}, Step{milliseconds(1900), 1},
                        Step{milliseconds(2000), 2}, Step{milliseconds(3500), 3}}) {
    SCOPED_TRACE(s.at.count());
    clock.advance(s.at - now);
    now = s.at;
    EXPECT_EQ(counter.seconds(), s.seconds);
  }
  EXPECT_GE(Seconds(), 1u);
}

}  // namespace
}  // namespace bm::uptime
