#include "agents/snifferagent/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::snifferagent::detail {
namespace {

TEST(StartLineTest, IPv6TextNamesTheAutomaticChoice) {
  struct Case {
    std::string choice;
    bool on;
    std::string want;
  };
  const Case cases[] = {{"auto", true, "auto->enabled"},
                        {"auto", false, "auto->disabled"},
                        {"true", true, "enabled"},
                        {"false", false, "disabled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    EXPECT_EQ(ipv6Text(c.choice, c.on), c.want);
  }
}

TEST(ShutdownGuardTest, LineNamesWhatIsLeftOrTheSender) {
  EXPECT_EQ(guardLine("p", "1.2", {"a", "sniffer.Run.lo"}),
            "p version 1.2 exiting main. Some tickers didn't exit: [a sniffer.Run.lo]");
  EXPECT_EQ(guardLine("p", "1.2", {}), "p version 1.2 exiting main. SendToAggregator didn't exit.");
}

}  // namespace
}  // namespace bm::snifferagent::detail
