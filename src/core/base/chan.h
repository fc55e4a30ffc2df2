// Chan<T>: the one queue type between tasks. Bounded and first in, first out. `send` waits while
// the queue is full and answers false once it is closed; `trySend` never waits; `recv` answers an
// empty optional once the queue is closed and drained; `recvAll` takes everything queued in one go.
// Closing is idempotent and wakes every blocked sender and receiver.
//
// This queue carries every command the agent sees, so it wakes a thread only when one is parked on
// it: a send to a queue whose consumer is busy costs one uncontended lock and no system call.
// Safe for any number of senders and receivers; `selectReady` treats it as a source.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/select.h"

namespace bm {

template <class T>
class Chan final : public Selectable {
 public:
  explicit Chan(size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), slots_(new std::optional<T>[capacity_]) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits while the queue is full. Answers false, without waiting, once the queue is closed; the
  // value is then dropped.
  bool send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    while (count_ == capacity_ && !closed_) {
      ++senders_parked_;
      not_full_.wait(lock);
      --senders_parked_;
    }
    if (closed_) {
      return false;
    }
    pushLocked(std::move(value));
    wakeReceiversLocked(lock);
    return true;
  }

  // Never waits: answers false when the queue is full or closed.
  bool trySend(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || count_ == capacity_) {
      return false;
    }
    pushLocked(std::move(value));
    wakeReceiversLocked(lock);
    return true;
  }

  // Waits for an item. Empty once the queue is closed and drained.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(mu_);
    while (count_ == 0 && !closed_) {
      ++receivers_parked_;
      not_empty_.wait(lock);
      --receivers_parked_;
    }
    return popAndWakeLocked(lock);
  }

  // Never waits: empty when nothing is queued.
  std::optional<T> tryRecv() {
    std::unique_lock<std::mutex> lock(mu_);
    return popAndWakeLocked(lock);
  }

  // Waits for an item until `deadline`. Empty on time-out and once closed and drained; `drained()`
  // tells the two apart.
  std::optional<T> recvUntil(SteadyTime deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    while (count_ == 0 && !closed_) {
      ++receivers_parked_;
      auto status = not_empty_.wait_until(lock, deadline);
      --receivers_parked_;
      if (status == std::cv_status::timeout) {
        break;
      }
    }
    return popAndWakeLocked(lock);
  }

  // Waits for at least one item, then appends up to `max` queued items to `out` in order. Answers
  // how many were taken; 0 only once the queue is closed and drained.
  size_t recvAll(std::vector<T>& out, size_t max = std::numeric_limits<size_t>::max()) {
    std::unique_lock<std::mutex> lock(mu_);
    while (count_ == 0 && !closed_) {
      ++receivers_parked_;
      not_empty_.wait(lock);
      --receivers_parked_;
    }
    size_t n = 0;
    while (count_ > 0 && n < max) {
      out.push_back(std::move(*slots_[head_]));
      slots_[head_].reset();
      head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
      --count_;
      ++n;
    }
    if (n > 0 && senders_parked_ > 0) {
      lock.unlock();
      not_full_.notify_all();
    }
    return n;
  }

  // Closes the queue. Items already queued can still be received. Idempotent.
  void close() {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    waiters_.notifyAll();
    lock.unlock();
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool isClosed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Closed and nothing left to receive.
  bool drained() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ && count_ == 0;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  size_t capacity() const { return capacity_; }

  bool ready() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return count_ > 0 || closed_;
  }
  void addWaiter(Waiter* w) override {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.add(w);
  }
  void removeWaiter(Waiter* w) override {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.remove(w);
  }

 private:
  void pushLocked(T&& value) {
    size_t tail = head_ + count_;
    if (tail >= capacity_) {
      tail -= capacity_;
    }
    slots_[tail].emplace(std::move(value));
    ++count_;
  }

  void wakeReceiversLocked(std::unique_lock<std::mutex>& lock) {
    if (!waiters_.empty()) {
      waiters_.notifyAll();
    }
    if (receivers_parked_ > 0) {
      lock.unlock();
      not_empty_.notify_one();
    }
  }

  std::optional<T> popAndWakeLocked(std::unique_lock<std::mutex>& lock) {
    if (count_ == 0) {
      return std::nullopt;
    }
    std::optional<T> out(std::move(*slots_[head_]));
    slots_[head_].reset();
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    --count_;
    if (senders_parked_ > 0) {
      lock.unlock();
      not_full_.notify_one();
    }
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::unique_ptr<std::optional<T>[]> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  int receivers_parked_ = 0;
  int senders_parked_ = 0;
  bool closed_ = false;
  WaiterList waiters_;
};

}  // namespace bm
