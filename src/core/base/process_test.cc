#include "core/base/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace bm {
namespace {

// Runs `fn` on a new thread limited to `cpus` CPUs (the first ones the process may use).
template <class Fn>
void onThreadWithCpus(int cpus, Fn fn) {
  std::thread t([&] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cpus; c++) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &set);
        taken++;
      }
    }
    ASSERT_EQ(taken, cpus);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(set), &set), 0);
    fn();
  });
  t.join();
}

TEST(BatchOnOneCpu, SetsTheBatchPolicyOnlyOnOneCpu) {
  onThreadWithCpus(1, [] {
    EXPECT_FALSE(mayRunOnSeveralCpus());
    if (!batchOnOneCpu()) {
      GTEST_SKIP() << "the system refuses SCHED_BATCH";
    }
    EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
  });
  if (std::thread::hardware_concurrency() < 2) {
    GTEST_SKIP() << "one CPU only";
  }
  onThreadWithCpus(2, [] {
    EXPECT_TRUE(mayRunOnSeveralCpus());
    EXPECT_FALSE(batchOnOneCpu());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
  });
}

}  // namespace
}  // namespace bm
