#include "agents/common/connector_table.h"

#include <gtest/gtest.h>

#include "core/polytick/tick_clock.h"

namespace bm::common {
namespace {

TEST(TableCheckin, WritesThroughToTheTable) {
  polytick::ManualTickClock clock;
  checkin::Table table(clock);
  TableCheckin ck(&table);

  EXPECT_EQ(ck.Update("connectToMetrics", checkin::kStarted, ""), "Started");
  EXPECT_EQ(ck.Update("connectToMetrics", checkin::kOK, ""), "OK");
  EXPECT_EQ(ck.Update("connectToMetrics", checkin::kExited, ""), "ExitedOK");
  EXPECT_EQ(table.Get("connectToMetrics"), "ExitedOK");

  auto state = ck.Start("forwardSamples");
  EXPECT_EQ(table.Get("forwardSamples"), "Started");
  state->Warn("");
  EXPECT_EQ(table.Get("forwardSamples"), "Warn");
  state->Ok();
  EXPECT_EQ(table.Get("forwardSamples"), "OK");
  state->Exit();
  EXPECT_EQ(table.Get("forwardSamples"), "ExitedOK");
}

TEST(TableCheckin, AReportAfterExitIsDroppedNotAPanic) {
  polytick::ManualTickClock clock;
  checkin::Table table(clock);
  TableCheckin ck(&table);
  auto state = ck.Start("collectServerVars");
  state->Error("EOF");
  state->Exit();
  EXPECT_NO_THROW(state->Ok());
  EXPECT_NO_THROW(state->Exit());
  EXPECT_EQ(table.Get("collectServerVars"), "Exited");
}

}  // namespace
}  // namespace bm::common
