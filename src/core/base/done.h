// A close-once signal: a queue that never carries values and signals by being closed. Any number
// of threads may close it; only the first close counts, the rest are harmless. Waiting may have a
// deadline, and the state can be checked without waiting. Safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/base/select.h"

namespace bm {

class Done final : public Selectable {
 public:
  Done() = default;
  Done(const Done&) = delete;
  Done& operator=(const Done&) = delete;

  // Closes the signal. Answers true for the call that closed it, false for every later one.
  bool close();
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  // How many times Close was called.
  int closeCount() const { return closes_.load(std::memory_order_relaxed); }

  void wait() const;
  // Answers true when closed before the deadline.
  bool waitUntil(SteadyTime deadline) const;
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    return waitUntil(SteadyClock::now() + d);
  }

  bool ready() const override { return isClosed(); }
  void addWaiter(Waiter* w) override;
  void removeWaiter(Waiter* w) override;

 private:
  std::atomic<int> closes_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WaiterList waiters_;
};

}  // namespace bm
