#include "core/base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace bm {
namespace {

TEST(RandomSourceTest, SeedFixesTheSequenceAndDrawsStayInRange) {
  RandomSource a(42);
  RandomSource b(7);
  b.Seed(42);
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint64_t x = a.Uint64();
    ASSERT_EQ(x, b.Uint64());
    seen.insert(x);
    double f = a.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    (void)b.Float64();
    int64_t k = a.Int63n(10);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 10);
    ASSERT_EQ(k, b.Int63n(10));
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(a.Int63n(0), 0);
  EXPECT_EQ(a.Int63n(-5), 0);
}

TEST(RandomSourceTest, ConcurrentDrawsAreNeverRepeatedOrLost) {
  // Two engines from one seed: the draws of four threads on one, taken together, are exactly
  // the sequence of the other.
  RandomSource shared(99);
  RandomSource alone(99);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        got[t].push_back(shared.Uint64());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::multiset<uint64_t> drawn;
  for (const auto& g : got) {
    drawn.insert(g.begin(), g.end());
  }
  std::multiset<uint64_t> expected;
  for (int i = 0; i < kThreads * kEach; ++i) {
    expected.insert(alone.Uint64());
  }
  EXPECT_EQ(drawn, expected);
}

}  // namespace
}  // namespace bm
