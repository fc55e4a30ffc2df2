// Waiting on more than one source at once: a queue, a close-once signal, or a deadline.
//
// A source (Chan, Done) keeps a short list of parked waiters and wakes them when it becomes ready
// (an item arrives or it closes). selectReady registers one Waiter on every source, checks them in
// the order given, and sleeps until one of them signals or the deadline passes. Sources are checked
// in order on every pass, so a caller that lists its tick source before a busy queue is never
// starved by the queue.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace bm {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// One parked select. Sources call notify with their own mutex held; the waiter never calls into a
// source while it holds its own mutex, so the lock order is always source, then waiter.
class Waiter {
 public:
  void notify() {
    std::lock_guard<std::mutex> lock(mu_);
    signaled_ = true;
    cv_.notify_one();
  }
  // Answers false when the deadline passed without a signal.
  bool waitUntil(const std::optional<SteadyTime>& deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, [this] { return signaled_; })) {
        return false;
      }
    } else {
      cv_.wait(lock, [this] { return signaled_; });
    }
    signaled_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// A source that selectReady can wait on.
class Selectable {
 public:
  virtual ~Selectable() = default;
  // True when a receive would not wait: an item is queued, or the source is closed.
  virtual bool ready() const = 0;
  virtual void addWaiter(Waiter* w) = 0;
  virtual void removeWaiter(Waiter* w) = 0;
};

// The parked waiters of one source, guarded by that source's mutex.
class WaiterList {
 public:
  void add(Waiter* w) { waiters_.push_back(w); }
  void remove(Waiter* w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) {
      *it = waiters_.back();
      waiters_.pop_back();
    }
  }
  bool empty() const { return waiters_.empty(); }
  void notifyAll() {
    for (Waiter* w : waiters_) {
      w->notify();
    }
  }

 private:
  std::vector<Waiter*> waiters_;
};

// Waits until one of `sources` is ready and answers its index (the first ready one in the order
// given), or answers -1 when `deadline` passes first. Does not receive: the caller then takes the
// item with the source's non-waiting receive, which cannot fail when it is the only consumer.
int selectReady(std::initializer_list<Selectable*> sources,
                std::optional<SteadyTime> deadline = std::nullopt);

}  // namespace bm
