#include "agents/dbstatus/dbstatus.h"

#include <gtest/gtest.h>

namespace bm::dbstatus {
namespace {

TEST(DbStatus, AliveForFifteenSecondsAfterEachCheckPoint) {
  ManualClock clock;
  Status status(clock);
  EXPECT_FALSE(status.IsAlive()) << "never alive before the first checkpoint";

  status.SetCheckPoint();
  EXPECT_TRUE(status.IsAlive());
  clock.advance(15 * kSecond - kNanosecond);
  EXPECT_TRUE(status.IsAlive()) << "fractions of a second count";
  clock.advance(kNanosecond);
  EXPECT_FALSE(status.IsAlive());

  status.SetCheckPoint();
  EXPECT_TRUE(status.IsAlive()) << "a new checkpoint revives it";
}

}  // namespace
}  // namespace bm::dbstatus
