#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace bm::testkit {
namespace {

using namespace std::chrono_literals;

TEST(LogCaptureTest, KeepsLinesAtItsLevelAndRestoresTheLoggerItFound) {
  const auto before = log::currentWriter();
  log::SetLevel(log::SOURCE);  // the file-and-line flag on the writer found
  const unsigned flags = before->flags();
  {
    LogCapture cap(log::INFO);
    EXPECT_EQ(log::Level(), log::INFO);
    log::Debugf("hidden {}", 1);
    log::Printf("first {}", 1);
    log::Warnf("second");
    log::Printf("first again");
    const std::vector<std::string> all = cap.lines->all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[0].starts_with("[INFO] ") && all[0].ends_with("] first 1\n")) << all[0];
    EXPECT_EQ(cap.lines->bareLines()[1], all[1].substr(0, all[1].size() - 1));
    EXPECT_EQ(cap.lines->joined(), all[0] + all[1] + all[2]);
    EXPECT_EQ(cap.lines->count("first"), 2);
    EXPECT_TRUE(cap.lines->has("[WARN]"));
    EXPECT_FALSE(cap.lines->has("hidden"));
    EXPECT_EQ(cap.lines->index("second"), 1);
    EXPECT_EQ(cap.lines->index("third"), -1);
    EXPECT_EQ(cap.lines->take(), all[0] + all[1] + all[2]);
    EXPECT_TRUE(cap.lines->all().empty());
    log::Printf("after take");
    EXPECT_EQ(cap.lines->count("after take"), 1);
    cap.lines->clear();
    EXPECT_EQ(cap.lines->joined(), "");
  }
  EXPECT_EQ(log::currentWriter(), before);
  EXPECT_EQ(before->flags(), flags);
  EXPECT_EQ(log::Level(), log::DEBUG);  // the source level, held as debug
  log::SetLevel(log::INFO);
}

TEST(LogCaptureTest, WaitForSeesLinesFromAnotherThread) {
  LogCapture cap;
  EXPECT_EQ(log::Level(), log::DEBUG);
  EXPECT_FALSE(cap.lines->waitFor("tick", 1, 10ms));
  std::thread writer([] {
    for (int i = 0; i < 3; ++i) {
      log::Debugf("tick {}", i);
    }
  });
  EXPECT_TRUE(cap.lines->waitFor("tick", 3, 60s));
  writer.join();
  EXPECT_EQ(cap.lines->count("tick"), 3);
}

}  // namespace
}  // namespace bm::testkit
