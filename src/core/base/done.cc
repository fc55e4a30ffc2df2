#include "core/base/done.h"

#include "core/rtprof/rtprof.h"

namespace bm {

bool Done::close() {
  closes_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) {
    return false;
  }
  closed_.store(true, std::memory_order_release);
  cv_.notify_all();
  waiters_.notifyAll();
  return true;
}

void Done::wait() const {
  rtprof::BlockScope blocked(!isClosed());
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_.load(std::memory_order_acquire); });
}

bool Done::waitUntil(SteadyTime deadline) const {
  rtprof::BlockScope blocked(!isClosed());
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_.load(std::memory_order_acquire); });
}

void Done::addWaiter(Waiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.add(w);
}

void Done::removeWaiter(Waiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.remove(w);
}

}  // namespace bm
