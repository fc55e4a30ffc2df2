#include "core/base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace bm {
namespace {

using std::chrono::milliseconds;

// Every way of waiting hands the mutex back held by the caller's lock, whether it was woken or
// timed out.
TEST(CondVar, EveryWaitReturnsWithTheLockHeld) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  auto heldElsewhere = [&] {
    bool free = false;
    std::thread([&] {
      free = mu.try_lock();
      if (free) {
        mu.unlock();
      }
    }).join();
    return !free;
  };
  std::unique_lock<Mutex> lock(mu);
  EXPECT_EQ(cv.wait_for(lock, milliseconds(1)), std::cv_status::timeout);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(heldElsewhere());
  EXPECT_FALSE(cv.wait_for(lock, milliseconds(1), [&] { return ready; }));
  EXPECT_TRUE(heldElsewhere());

  std::thread setter([&] {
    std::lock_guard<Mutex> g(mu);
    ready = true;
    cv.notify_all();
  });
  cv.wait(lock, [&] { return ready; });
  EXPECT_TRUE(heldElsewhere());
  lock.unlock();
  setter.join();
  EXPECT_FALSE(heldElsewhere());
}

TEST(Mutex, ExcludesUnderContention) {
  Mutex mu;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      std::scoped_lock lock(mu);
      if (inside.fetch_add(1) != 0) {
        overlap = true;
      }
      ++counter;
      inside.fetch_sub(1);
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace bm
