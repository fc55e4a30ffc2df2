// Chan<T>: the one queue type between tasks. Bounded and first in, first out. `send` waits while
// the queue is full and answers false once it is closed; `trySend` never waits; `recv` answers an
// empty optional once the queue is closed and drained; `recvAll` takes everything queued in one go.
// Closing is idempotent and wakes every blocked sender and receiver.
//
// This queue carries every command the agent sees, so its fast path takes no lock: a ring of cells
// with sequence numbers (one compare-and-swap per send or receive), and a thread is woken through
// the mutex and condition variable only when one is parked there. A thread about to park first
// spins briefly, because at full throughput the other side usually frees a slot or delivers an
// item within microseconds, sooner than the kernel parks and wakes a thread.
//
// Safe for any number of senders and receivers; `selectReady` treats it as a source. A send that
// races with close may be dropped (as any send after close is); every send that completed before
// close is delivered.
#pragma once

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/select.h"

namespace bm {

namespace chan_detail {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

constexpr int kSpinRounds = 1000;
constexpr size_t kCacheLine = 64;

}  // namespace chan_detail

template <class T>
class Chan final : public Selectable {
 public:
  explicit Chan(size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        ring_size_(
            std::bit_ceil(capacity_ < 2 ? size_t{2} : capacity_)),  // the ring needs two cells
        mask_(ring_size_ - 1),
        cells_(new Cell[ring_size_]) {
    for (size_t i = 0; i < ring_size_; ++i) {
      cells_[i].seq.store(i, std::memory_order_relaxed);
    }
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits while the queue is full. Answers false, without waiting, once the queue is closed; the
  // value is then dropped.
  bool send(T value) {
    for (int spin = 0;; ++spin) {
      Push r = tryPush(value);
      if (r != Push::kFull) {
        return r == Push::kOk;
      }
      if (spin < chan_detail::kSpinRounds) {
        chan_detail::cpuRelax();
        continue;
      }
      std::unique_lock<std::mutex> lock(mu_);
      senders_parked_.fetch_add(1, std::memory_order_seq_cst);
      while (true) {
        send_wake_pending_.store(false, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        r = tryPush(value, true);
        if (r != Push::kFull) {
          break;
        }
        not_full_.wait(lock);
      }
      senders_parked_.fetch_sub(1, std::memory_order_relaxed);
      // Pass the wake-up on when another sender waits and there is still room.
      if (senders_parked_.load(std::memory_order_relaxed) != 0 && roomAvailable()) {
        send_wake_pending_.store(true, std::memory_order_relaxed);
        not_full_.notify_one();
      }
      return r == Push::kOk;
    }
  }

  // Never waits: answers false when the queue is full or closed.
  bool trySend(T value) { return tryPush(value) == Push::kOk; }

  // Waits for an item. Empty once the queue is closed and drained.
  std::optional<T> recv() {
    std::optional<T> out;
    waitAndPop(out, std::nullopt);
    return out;
  }

  // Never waits: empty when nothing is queued.
  std::optional<T> tryRecv() {
    std::optional<T> out;
    tryPop(out);
    return out;
  }

  // Waits for an item until `deadline`. Empty on time-out and once closed and drained; `drained()`
  // tells the two apart.
  std::optional<T> recvUntil(SteadyTime deadline) {
    std::optional<T> out;
    waitAndPop(out, deadline);
    return out;
  }

  // Waits for at least one item, then appends up to `max` queued items to `out` in order. Answers
  // how many were taken; 0 only once the queue is closed and drained.
  size_t recvAll(std::vector<T>& out, size_t max = std::numeric_limits<size_t>::max()) {
    std::optional<T> item;
    if (max == 0 || !waitAndPop(item, std::nullopt)) {
      return 0;
    }
    out.push_back(std::move(*item));
    size_t n = 1;
    while (n < max) {
      item.reset();
      if (!tryPop(item)) {
        break;
      }
      out.push_back(std::move(*item));
      ++n;
    }
    return n;
  }

  // Closes the queue. Items already queued can still be received. Idempotent.
  void close() {
    if (closed_.exchange(true, std::memory_order_seq_cst)) {
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
    waiters_.notifyAll();
  }

  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  // Closed and nothing left to receive.
  bool drained() const { return isClosed() && !itemAvailable(); }
  size_t size() const {
    size_t deq = deq_.load(std::memory_order_acquire);
    size_t enq = enq_.load(std::memory_order_acquire);
    return enq > deq ? enq - deq : 0;
  }
  size_t capacity() const { return capacity_; }

  bool ready() const override { return itemAvailable() || isClosed(); }
  void addWaiter(Waiter* w) override {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.add(w);
    selects_parked_.fetch_add(1, std::memory_order_seq_cst);
  }
  void removeWaiter(Waiter* w) override {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.remove(w);
    selects_parked_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  enum class Push { kOk, kFull, kClosed };

  // Cells are packed, not padded to a cache line each: a consumer that takes a batch reads several
  // cells per line, which matters more than the false sharing of a nearly empty ring.
  struct Cell {
    std::atomic<size_t> seq{0};
    std::optional<T> value;
  };

  // Leaves `value` untouched unless it was queued. `holding_lock` says the caller holds mu_ (a
  // parked sender retrying), so the wake-up must not take it again.
  Push tryPush(T& value, bool holding_lock = false) {
    if (closed_.load(std::memory_order_acquire)) {
      return Push::kClosed;
    }
    size_t pos = enq_.load(std::memory_order_relaxed);
    Cell* cell;
    while (true) {
      cell = &cells_[pos & mask_];
      size_t seq = cell->seq.load(std::memory_order_acquire);
      auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        // A capacity that is not a power of two is enforced against the read position.
        if (capacity_ != ring_size_ && pos - deq_.load(std::memory_order_acquire) >= capacity_) {
          return Push::kFull;
        }
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          break;
        }
      } else if (diff < 0) {
        return Push::kFull;
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
    cell->value.emplace(std::move(value));
    cell->seq.store(pos + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // One wake-up is enough until the woken receiver runs again: while it is on its way, further
    // items need no system call.
    bool wake_receiver = receivers_parked_.load(std::memory_order_relaxed) != 0 &&
                         !recv_wake_pending_.exchange(true, std::memory_order_acq_rel);
    bool wake_selects = selects_parked_.load(std::memory_order_relaxed) != 0;
    if (wake_receiver || wake_selects) {
      std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
      if (!holding_lock) {
        lock.lock();
      }
      if (wake_receiver) {
        not_empty_.notify_one();
      }
      if (wake_selects) {
        waiters_.notifyAll();
      }
    }
    return Push::kOk;
  }

  // `holding_lock` as for tryPush.
  bool tryPop(std::optional<T>& out, bool holding_lock = false) {
    size_t pos = deq_.load(std::memory_order_relaxed);
    Cell* cell;
    while (true) {
      cell = &cells_[pos & mask_];
      size_t seq = cell->seq.load(std::memory_order_acquire);
      auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          break;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
    out.emplace(std::move(*cell->value));
    cell->value.reset();
    cell->seq.store(pos + ring_size_, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (senders_parked_.load(std::memory_order_relaxed) != 0 &&
        !send_wake_pending_.exchange(true, std::memory_order_acq_rel)) {
      std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
      if (!holding_lock) {
        lock.lock();
      }
      not_full_.notify_one();
    }
    return true;
  }

  bool roomAvailable() const {
    size_t pos = enq_.load(std::memory_order_acquire);
    if (capacity_ != ring_size_ && pos - deq_.load(std::memory_order_acquire) >= capacity_) {
      return false;
    }
    return cells_[pos & mask_].seq.load(std::memory_order_acquire) == pos;
  }

  bool itemAvailable() const {
    size_t pos = deq_.load(std::memory_order_acquire);
    return cells_[pos & mask_].seq.load(std::memory_order_acquire) == pos + 1;
  }

  // Answers true with an item in `out`; false once closed and drained, or at the deadline.
  bool waitAndPop(std::optional<T>& out, const std::optional<SteadyTime>& deadline) {
    for (int spin = 0; spin < chan_detail::kSpinRounds; ++spin) {
      if (tryPop(out)) {
        return true;
      }
      if (isClosed()) {
        return tryPop(out);  // a send that completed just before the close
      }
      chan_detail::cpuRelax();
    }
    std::unique_lock<std::mutex> lock(mu_);
    receivers_parked_.fetch_add(1, std::memory_order_seq_cst);
    bool got = false;
    while (true) {
      recv_wake_pending_.store(false, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (tryPop(out, true)) {
        got = true;
        break;
      }
      if (isClosed()) {
        got = tryPop(out, true);
        break;
      }
      if (deadline) {
        if (not_empty_.wait_until(lock, *deadline) == std::cv_status::timeout) {
          got = tryPop(out, true);
          break;
        }
      } else {
        not_empty_.wait(lock);
      }
    }
    receivers_parked_.fetch_sub(1, std::memory_order_relaxed);
    // A wake-up meant for this receiver may have arrived as it left (a time-out, or another item
    // queued behind the one it took): pass it on to the next parked receiver.
    recv_wake_pending_.store(false, std::memory_order_relaxed);
    if (receivers_parked_.load(std::memory_order_relaxed) != 0 && itemAvailable()) {
      recv_wake_pending_.store(true, std::memory_order_relaxed);
      not_empty_.notify_one();
    }
    return got;
  }

  const size_t capacity_;
  const size_t ring_size_;
  const size_t mask_;
  std::unique_ptr<Cell[]> cells_;

  alignas(chan_detail::kCacheLine) std::atomic<size_t> enq_{0};
  alignas(chan_detail::kCacheLine) std::atomic<size_t> deq_{0};
  alignas(chan_detail::kCacheLine) std::atomic<bool> closed_{false};
  std::atomic<int> receivers_parked_{0};  // receivers in the slow path of a receive
  std::atomic<int> selects_parked_{0};    // registered selectReady waiters
  std::atomic<int> senders_parked_{0};
  std::atomic<bool> recv_wake_pending_{false};  // a receiver was woken and has not run yet
  std::atomic<bool> send_wake_pending_{false};

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  WaiterList waiters_;
};

}  // namespace bm
