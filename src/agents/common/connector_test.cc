#include "agents/common/connector.h"

#include <gtest/gtest.h>

TEST(ConnectAgents, NoConversationGivesAClosedExitCompletion) {
  bm::common::AgentLink link =
      bm::common::ConnectAgents("/nonexistent/ipc", "x", true, nullptr, {}, nullptr);
  EXPECT_TRUE(link.exitCompletion->isClosed());
  EXPECT_FALSE(link.exitRequest->isClosed());
}
