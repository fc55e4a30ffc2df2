#include "agents/proto/redis/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/digest/redis/digest.h"

namespace bm::proto::redis::digestlevel {
namespace {

using digest::redis::DigestFlags;
using digest::redis::kAggressive;
using digest::redis::kCmdOnly;
using digest::redis::kHexTerminator;

TEST(DigestLevelTest, IncreaseIsOneWay) {
  // Whatever digest-mode stored, Increase moves the level once and stores cmdonly.
  for (uint32_t start : {kAggressive, kHexTerminator, kCmdOnly}) {
    SCOPED_TRACE(start);
    std::atomic<uint32_t> flags{start};
    Level level(flags);
    EXPECT_EQ(level.value(), 0);
    EXPECT_TRUE(level.Increase());
    EXPECT_EQ(level.value(), 1);
    EXPECT_EQ(flags.load(), kCmdOnly);
    flags.store(kHexTerminator);
    EXPECT_FALSE(level.Increase());
    EXPECT_EQ(flags.load(), kHexTerminator);  // a refused Increase stores nothing
    level.Reset();
    EXPECT_EQ(level.value(), 0);
    EXPECT_EQ(flags.load(), kAggressive);
  }
}

TEST(DigestLevelTest, ConcurrentIncreaseAnswersTrueOnce) {
  std::atomic<uint32_t> flags{kAggressive};
  Level level(flags);
  std::atomic<int> trues{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        if (level.Increase()) {
          ++trues;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(trues.load(), 1);
}

// The process-wide controller drives the digests that follow.
TEST(DigestLevelTest, ProcessWideControllerSwitchesDigests) {
  const std::vector<std::string_view> args = {"user:42:name", "Alice", "EX", "3600"};
  ASSERT_EQ(DigestFlags.load(), kAggressive);
  EXPECT_EQ(digest::redis::Digest("SET", args).digest, "set user:? ? ex ?");
  EXPECT_TRUE(Increase());
  EXPECT_EQ(DigestFlags.load(), kCmdOnly);
  EXPECT_EQ(digest::redis::Digest("SET", args).digest, "set ?");
  EXPECT_EQ(digest::redis::Digest("PING", {}).digest, "ping");
  EXPECT_FALSE(Increase());
  Reset();
  EXPECT_EQ(DigestFlags.load(), kAggressive);
}

}  // namespace
}  // namespace bm::proto::redis::digestlevel
