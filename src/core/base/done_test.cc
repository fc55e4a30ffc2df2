#include "core/base/done.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;

TEST(DoneTest, ManyClosersOnlyFirstCounts) {
  Done done;
  EXPECT_FALSE(done.isClosed());
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (done.close()) {
        ++firsts;
      }
      EXPECT_TRUE(done.isClosed());
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_EQ(done.closeCount(), 8);
  EXPECT_TRUE(done.isClosed());
}

TEST(DoneTest, WaitWithDeadline) {
  Done done;
  EXPECT_FALSE(done.waitFor(10ms));
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    done.close();
  });
  EXPECT_TRUE(done.waitFor(10s));
  done.wait();  // returns at once once closed
  closer.join();
}

}  // namespace
}  // namespace bm
