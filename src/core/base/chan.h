// Chan<T>: the one queue type between tasks. Bounded and first in, first out. `send` waits while
// the queue is full and answers false once it is closed; `trySend` never waits; `recv` answers an
// empty optional once the queue is closed and drained; `recvAll` takes everything queued in one go;
// `sendAll`/`trySendAll` queue a run of items at the cost of about one send. Closing is idempotent
// and wakes every blocked sender and receiver.
//
// This queue carries every command the agent sees, so its fast path takes no lock: a ring of cells
// with sequence numbers (one compare-and-swap per send or receive, or per run of cells for the
// batch forms), and a thread is woken through the mutex and condition variable only when one is
// parked there. A thread about to park first spins briefly, because at full throughput the other
// side usually frees a slot or delivers an item within microseconds, sooner than the kernel parks
// and wakes a thread; it does not spin when the process may run on one CPU only.
//
// On several CPUs a batch receive (`recvAll`) that finds a short run while items keep coming waits
// a few microseconds for a longer one (see gather()), so that a trickling sender on another CPU
// does not pay a cache miss for every item it queues.
//
// Inside a WakeBatch (core/base/wake_batch.h) the wake-up a send owes a parked receiver is held
// until the batch ends or the sending thread is about to wait, so a batch of sends wakes a consumer
// once.
//
// Safe for any number of senders and receivers; `selectReady` treats it as a source. A send that
// races with close may be dropped (as any send after close is); every send that completed before
// close is delivered. T's move constructor must not throw (a throw would leave a claimed cell
// that is never filled).
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/select.h"
#include "core/base/wake_batch.h"
#include "core/rtprof/rtprof.h"

namespace bm {

namespace chan_detail {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

constexpr int kSpinRounds = 1000;
// A batch receiver's gathering of a run (Chan::gather): the run it waits for, the pause between two
// looks (about 3 us) and the most looks.
constexpr size_t kGatherItems = 64;
constexpr int kGatherPause = 128;
constexpr int kGatherLooks = 32;
constexpr size_t kCacheLine = 64;

// How long a waiting thread spins before it parks. Spinning only pays while another CPU runs the
// other side; on a single CPU it burns the time slice the other side needs. Decided once, on the
// first wait, from the CPU affinity (which the agent sets at start-up, before any task runs).
inline int spinRounds() {
  static const int rounds = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
      return kSpinRounds;  // more CPUs than the set can hold
    }
    return CPU_COUNT(&set) > 1 ? kSpinRounds : 0;
  }();
  return rounds;
}

// What the batch sends take: an iterator whose items make a T, with a known distance to the end.
template <class It, class T>
concept ItemIterator = std::input_iterator<It> && std::sized_sentinel_for<It, It> &&
    std::constructible_from<T, std::iter_reference_t<It>>;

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
  ~Chan() override {
    size_t end = enq_.load(std::memory_order_relaxed);
    for (size_t pos = deq_.load(std::memory_order_relaxed); pos != end; ++pos) {
      Cell& c = cell(pos);
      if (c.seq.load(std::memory_order_relaxed) == pos + 1) {
        std::destroy_at(c.item());
      }
    }
  }

  // Waits while the queue is full. Answers false, without waiting, once the queue is closed; the
  // value is then dropped.
  bool send(T value) {
    auto it = std::make_move_iterator(&value);
    size_t remaining = 1;
    return waitToSend([&](bool holding_lock, bool& progressed) {
             return pushSome(it, remaining, holding_lock, progressed);
           }) == Push::kOk;
  }

  // Never waits: answers false when the queue is full or closed.
  bool trySend(T value) {
    auto it = std::make_move_iterator(&value);
    size_t remaining = 1;
    bool progressed = false;
    return pushSome(it, remaining, false, progressed) == Push::kOk;
  }

  // Sends the items of [first, last) in order, waiting while the queue is full as `send` does;
  // items of other senders may come between them. Each run of items that fits costs about one
  // send. Answers how many were sent: all of them, unless the queue closes first. Items are
  // copied, or moved with move iterators; those not sent are left untouched.
  template <chan_detail::ItemIterator<T> It>
  size_t sendAll(It first, It last) {
    const auto total = static_cast<size_t>(last - first);
    if constexpr (!std::is_nothrow_constructible_v<T, std::iter_reference_t<It>>) {
      // Make each item before claiming its cell, so a throwing copy cannot leave a hole.
      size_t sent = 0;
      for (; sent < total; ++sent, ++first) {
        if (!send(T(*first))) {
          break;
        }
      }
      return sent;
    } else {
      size_t remaining = total;
      waitToSend([&](bool holding_lock, bool& progressed) {
        return pushSome(first, remaining, holding_lock, progressed);
      });
      return total - remaining;
    }
  }

  // As sendAll, but a parked receiver is woken only once the queue is at least half full: for a
  // reader that wakes anyway on a clock and looks at the queue then, so that a writer of small
  // runs does not wake it for each. Items sent below the half wait for the reader's next look.
  template <chan_detail::ItemIterator<T> It>
  requires std::is_nothrow_constructible_v<T, std::iter_reference_t<It>> size_t
  sendAllQuiet(It first, It last) {
    const auto total = static_cast<size_t>(last - first);
    size_t remaining = total;
    waitToSend([&](bool holding_lock, bool& progressed) {
      return pushSome(first, remaining, holding_lock, progressed, /*quiet=*/true);
    });
    return total - remaining;
  }

  // Never waits: sends items from the front of [first, last) while there is room. Answers how
  // many were sent (0 when full or closed).
  template <chan_detail::ItemIterator<T> It>
  size_t trySendAll(It first, It last) {
    const auto total = static_cast<size_t>(last - first);
    if constexpr (!std::is_nothrow_constructible_v<T, std::iter_reference_t<It>>) {
      size_t sent = 0;
      for (; sent < total; ++sent, ++first) {
        if (!trySend(T(*first))) {
          break;
        }
      }
      return sent;
    } else {
      size_t remaining = total;
      bool progressed = false;
      // A run stops at a cell a receiver is still emptying; try on while that makes progress.
      while (remaining != 0 && pushSome(first, remaining, false, progressed) == Push::kFull &&
             progressed) {
        progressed = false;
      }
      return total - remaining;
    }
  }

  // Waits for an item. Empty once the queue is closed and drained.
  std::optional<T> recv() {
    std::optional<T> out;
    OneSink sink{out};
    waitToTake(sink, 1, std::nullopt);
    return out;
  }

  // Never waits: appends up to `max` queued items to `out` in order and answers how many (0 when
  // nothing is queued).
  size_t tryRecvAll(std::vector<T>& out, size_t max) {
    VectorSink sink{out};
    return takeQueued(sink, 0, max);
  }

  // Never waits: empty when nothing is queued.
  std::optional<T> tryRecv() {
    std::optional<T> out;
    OneSink sink{out};
    takeSome(sink, 1, false);
    return out;
  }

  // Waits for an item until `deadline`. Empty on time-out and once closed and drained; `drained()`
  // tells the two apart.
  std::optional<T> recvUntil(SteadyTime deadline) {
    std::optional<T> out;
    OneSink sink{out};
    waitToTake(sink, 1, deadline);
    return out;
  }

  // Waits for at least one item, then appends up to `max` queued items to `out` in order. Answers
  // how many were taken; 0 only once the queue is closed and drained. Grows `out` as needed.
  size_t recvAll(std::vector<T>& out, size_t max = std::numeric_limits<size_t>::max()) {
    if (max == 0) {
      return 0;
    }
    VectorSink sink{out};
    size_t n = waitToTake(sink, max, std::nullopt);
    if (n == 0) {
      return 0;
    }
    if (n < max) {
      gather(n, max);
    }
    return takeQueued(sink, n, max);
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
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiters_.add(w);
      selects_parked_.fetch_add(1, std::memory_order_seq_cst);
    }
    // selectReady looks at ready() next. A send that claimed its cell before the count went up
    // may not have seen it: wait until that send has filled its cell, so ready() tells true.
    while (sendFilling()) {
      std::this_thread::yield();
    }
  }
  void removeWaiter(Waiter* w) override {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.remove(w);
    selects_parked_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  enum class Push { kOk, kFull, kClosed };

  // Cells are packed, not padded to a cache line each: a consumer that takes a batch reads several
  // cells per line, which matters more than the false sharing of a nearly empty ring. A cell's
  // size is rounded up to a power of two (at most a line), so its sequence number and its item
  // always share one line. `seq` says who may use the cell: pos (free for the send at pos),
  // pos + 1 (holds the item of pos), pos + ring size (free for the next round).
  struct CellBody {
    std::atomic<size_t> seq{0};
    alignas(T) unsigned char storage[sizeof(T)];
  };
  static constexpr size_t kCellAlign = std::max(
      alignof(CellBody), std::min(chan_detail::kCacheLine, std::bit_ceil(sizeof(CellBody))));
  struct alignas(kCellAlign) Cell : CellBody {
    T* item() { return std::launder(reinterpret_cast<T*>(this->storage)); }
  };

  // Where received items go: one optional, or the end of a vector.
  struct OneSink {
    std::optional<T>& out;
    void reserve(size_t /*n*/) {}
    void put(T&& v) { out.emplace(std::move(v)); }
  };
  struct VectorSink {
    std::vector<T>& out;
    // Before the cells are claimed, so that a failed allocation leaves the queue as it was.
    void reserve(size_t n) {
      size_t need = out.size() + n;
      if (need > out.capacity()) {
        out.reserve(std::max(need, 2 * out.capacity()));
      }
    }
    void put(T&& v) { out.push_back(std::move(v)); }
  };

  Cell& cell(size_t pos) const { return cells_[pos & mask_]; }

  // With n items taken already, takes what is queued without waiting, up to max in all. A run
  // stops at a cell a sender is still filling; what lies behind it is taken too.
  size_t takeQueued(VectorSink& sink, size_t n, size_t max) {
    while (n < max) {
      const size_t more = takeSome(sink, max - n, false);
      if (more == 0) {
        break;
      }
      n += more;
    }
    return n;
  }

  // A batch receiver on a process with several CPUs that found a short run while items keep
  // coming lets a run gather before it takes more: taking items one by one as a sender on another
  // CPU queues them makes both sides miss the cache for every item (the receiver reads each cell
  // as it is written, the sender finds the line taken back); the capture road's consumer took one
  // to seven items at a time from a sender of one item per frame. It looks at the queue at
  // intervals of a few microseconds, reading only the cells beyond what it has seen filled, and
  // stops as soon as a look finds nothing new (the sender paused), once the run is kGatherItems
  // long, or after kGatherLooks looks: an item waits at most about a hundred microseconds more, and
  // a queue is never left fuller than a quarter of its capacity by it. `taken` items are already
  // taken.
  void gather(size_t taken, size_t max) {
    if (chan_detail::spinRounds() == 0 || capacity_ < 4 * chan_detail::kGatherItems ||
        taken >= chan_detail::kGatherItems) {
      return;
    }
    const size_t want = std::min(chan_detail::kGatherItems - taken, max - taken);
    size_t ready = 0;  // cells seen filled from the read position on
    for (int look = 0; look < chan_detail::kGatherLooks && ready < want; ++look) {
      for (int i = 0; i < chan_detail::kGatherPause; ++i) {
        chan_detail::cpuRelax();
      }
      if (isClosed()) {
        return;
      }
      const size_t deq = deq_.load(std::memory_order_acquire);
      size_t seen = ready;
      while (seen < want &&
             cell(deq + seen).seq.load(std::memory_order_acquire) == deq + seen + 1) {
        ++seen;
      }
      if (seen == ready) {
        return;  // nothing new since the last look: the sender has paused
      }
      ready = seen;
    }
  }

  // Claims up to `want` consecutive free cells for sending. Answers how many (0 when full), the
  // first position in `first`. Cells found free stay free until claimed: only the sender of a
  // position fills its cell, and the compare-and-swap makes this thread that sender.
  size_t claimSend(size_t want, size_t& first) {
    size_t pos = enq_.load(std::memory_order_relaxed);
    while (true) {
      size_t limit = std::min(want, ring_size_);
      if (capacity_ != ring_size_) {
        // A capacity that is not a power of two is enforced against the read position, looked up
        // only when the last one seen leaves too little room.
        size_t deq = deq_seen_.load(std::memory_order_relaxed);
        if (roomAt(pos, deq) < static_cast<intptr_t>(limit)) {
          deq = deq_.load(std::memory_order_relaxed);
          deq_seen_.store(deq, std::memory_order_relaxed);
        }
        intptr_t room = roomAt(pos, deq);
        if (room > static_cast<intptr_t>(capacity_)) {
          pos = enq_.load(std::memory_order_relaxed);  // `pos` is behind the read position
          continue;
        }
        if (room <= 0) {
          return 0;
        }
        limit = std::min(limit, static_cast<size_t>(room));
      }
      size_t n = 0;
      bool stale = false;
      while (n < limit) {
        auto diff = static_cast<intptr_t>(cell(pos + n).seq.load(std::memory_order_acquire)) -
                    static_cast<intptr_t>(pos + n);
        if (diff != 0) {
          stale = diff > 0;  // another sender took it: `pos` is behind
          break;
        }
        ++n;
      }
      if (n == 0) {
        if (!stale) {
          return 0;
        }
        pos = enq_.load(std::memory_order_relaxed);
        continue;
      }
      if (enq_.compare_exchange_weak(pos, pos + n, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
        first = pos;
        return n;
      }
    }
  }

  intptr_t roomAt(size_t pos, size_t deq) const {
    return static_cast<intptr_t>(capacity_) - static_cast<intptr_t>(pos - deq);
  }

  // Claims up to `want` consecutive full cells for receiving, as claimSend does for sending.
  template <class Sink>
  size_t claimRecv(size_t want, size_t& first, Sink& sink) {
    size_t pos = deq_.load(std::memory_order_relaxed);
    while (true) {
      size_t limit = std::min(want, ring_size_);
      size_t n = 0;
      bool stale = false;
      while (n < limit) {
        auto diff = static_cast<intptr_t>(cell(pos + n).seq.load(std::memory_order_acquire)) -
                    static_cast<intptr_t>(pos + n + 1);
        if (diff != 0) {
          stale = diff > 0;  // another receiver took it: `pos` is behind
          break;
        }
        ++n;
      }
      if (n == 0) {
        if (!stale) {
          return 0;
        }
        pos = deq_.load(std::memory_order_relaxed);
        continue;
      }
      sink.reserve(n);
      if (deq_.compare_exchange_weak(pos, pos + n, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
        first = pos;
        return n;
      }
    }
  }

  // Queues up to `remaining` items from `it` without waiting, advancing both. Answers kOk once
  // nothing remains, kFull when the queue had no room for the rest, kClosed once closed.
  // `progressed` is set when some were queued. `holding_lock` says the caller holds mu_ (a parked
  // sender retrying), so the wake-up must not take it again.
  template <class It>
  Push pushSome(It& it, size_t& remaining, bool holding_lock, bool& progressed,
                bool quiet = false) {
    if (closed_.load(std::memory_order_acquire)) {
      return Push::kClosed;
    }
    size_t first = 0;
    size_t n = claimSend(remaining, first);
    if (n == 0) {
      return Push::kFull;
    }
    for (size_t i = 0; i < n; ++i, ++it) {
      Cell& c = cell(first + i);
      ::new (static_cast<void*>(c.storage)) T(*it);
      c.seq.store(first + i + 1, std::memory_order_release);
    }
    remaining -= n;
    progressed = true;
    // These loads follow the claim's compare-and-swap in the one order of seq_cst operations (see
    // mustNotPark). Inside a WakeBatch the wake-up is held until the batch ends (a parked sender
    // retrying under the lock is about to wait, so it wakes now).
    if ((receivers_parked_.load(std::memory_order_seq_cst) != 0 ||
         selects_parked_.load(std::memory_order_seq_cst) != 0) &&
        !(quiet && 2 * size() < capacity_)) {
      if (holding_lock || !WakeBatch::holdWake(this, &Chan::heldWake)) {
        wakeParked(holding_lock);
      }
    }
    return remaining == 0 ? Push::kOk : Push::kFull;
  }

  // Wakes a parked receiver and the parked selects. One wake-up is enough until the woken receiver
  // runs again: while it is on its way, further items need no system call.
  void wakeParked(bool holding_lock) {
    bool wake_receiver = receivers_parked_.load(std::memory_order_seq_cst) != 0 &&
                         !recv_wake_pending_.load(std::memory_order_seq_cst) &&
                         !recv_wake_pending_.exchange(true, std::memory_order_seq_cst);
    bool wake_selects = selects_parked_.load(std::memory_order_seq_cst) != 0;
    if (wake_receiver || wake_selects) {
      // Signalled under the lock. Signalling after the unlock was tried and measured: a consumer
      // of a queue whose sender never waits (a dropping fan-out output) then came late to its
      // wake-ups, and that output lost a fifth of its items at 500k items/s instead of 1%.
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
  }
  static void heldWake(void* self) { static_cast<Chan*>(self)->wakeParked(false); }

  // Takes up to `max` items into `sink` without waiting. Answers how many. `holding_lock` as for
  // pushSome.
  template <class Sink>
  size_t takeSome(Sink& sink, size_t max, bool holding_lock) {
    size_t first = 0;
    size_t n = claimRecv(max, first, sink);
    if (n == 0) {
      return 0;
    }

    for (size_t i = 0; i < n; ++i) {
      Cell& c = cell(first + i);
      T* item = c.item();
      sink.put(std::move(*item));
      std::destroy_at(item);
      c.seq.store(first + i + ring_size_, std::memory_order_release);
    }
    if (senders_parked_.load(std::memory_order_seq_cst) != 0 &&
        !send_wake_pending_.load(std::memory_order_seq_cst) &&
        !send_wake_pending_.exchange(true, std::memory_order_seq_cst)) {
      std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
      if (!holding_lock) {
        lock.lock();
      }
      not_full_.notify_one();
    }
    return n;
  }

  // Parking without a lost wake-up. A sender claims its cells with a seq_cst compare-and-swap on
  // enq_ and afterwards loads the parked counts and wake flags with seq_cst; a parking receiver
  // raises its count and clears its flag with seq_cst, then loads enq_ with seq_cst. In the one
  // order of seq_cst operations either the sender's loads come after the receiver's stores (the
  // sender wakes it), or the receiver's load comes after the claim (it sees the claim and does not
  // wait). The same holds for parked senders against a receiver's claim on deq_. So a parked
  // thread waits only when the indexes say so; a claim whose cell is still being filled or emptied
  // is waited out with a yield. On x86 the seq_cst loads are plain loads and the compare-and-swap
  // is the one it already was: the fast path pays nothing for this.
  bool emptyByIndex() const {
    size_t deq = deq_.load(std::memory_order_seq_cst);
    return enq_.load(std::memory_order_seq_cst) == deq;
  }
  bool fullByIndex() const {
    size_t deq = deq_.load(std::memory_order_seq_cst);
    return enq_.load(std::memory_order_seq_cst) - deq >= capacity_;
  }
  // A send has claimed the next cell to receive and not yet filled it.
  bool sendFilling() const {
    size_t deq = deq_.load(std::memory_order_seq_cst);
    return enq_.load(std::memory_order_seq_cst) != deq &&
           cell(deq).seq.load(std::memory_order_acquire) != deq + 1;
  }

  bool roomAvailable() const {
    size_t pos = enq_.load(std::memory_order_acquire);
    if (capacity_ != ring_size_ && pos - deq_.load(std::memory_order_acquire) >= capacity_) {
      return false;
    }
    return cell(pos).seq.load(std::memory_order_acquire) == pos;
  }

  bool itemAvailable() const {
    size_t pos = deq_.load(std::memory_order_acquire);
    return cell(pos).seq.load(std::memory_order_acquire) == pos + 1;
  }

  // Runs `attempt(holding_lock, progressed)` until it answers kOk or kClosed: spins while it makes
  // progress or briefly, then parks as a sender until a receiver makes room.
  template <class Attempt>
  Push waitToSend(Attempt&& attempt) {
    const int spins = chan_detail::spinRounds();
    while (true) {
      for (int spin = 0;; ++spin) {
        bool progressed = false;
        Push r = attempt(false, progressed);
        if (r != Push::kFull) {
          return r;
        }
        if (spin == 0 || progressed) {
          // The receiver that would make room may wait for a held wake-up: the one of this
          // attempt's items too, when they went in while it was parked (after some spinning).
          WakeBatch::wakeNow();
        }
        if (progressed) {
          spin = 0;
        }
        if (spin >= spins) {
          break;
        }
        chan_detail::cpuRelax();
      }
      WakeBatch::wakeNow();  // never park while holding back another thread's wake-up
      const int64_t blocked_at = rtprof::blockStart();
      std::unique_lock<std::mutex> lock(mu_);
      senders_parked_.fetch_add(1, std::memory_order_seq_cst);
      Push r;
      bool progressed = false;
      while (true) {
        send_wake_pending_.store(false, std::memory_order_seq_cst);
        r = attempt(true, progressed);
        if (r != Push::kFull || progressed) {
          break;
        }
        if (!fullByIndex()) {
          // A receiver has claimed a cell and is still emptying it: it may not have seen this
          // sender parked, so do not wait for its wake-up.
          lock.unlock();
          std::this_thread::yield();
          lock.lock();
          continue;
        }
        not_full_.wait(lock);
        // Woken by a receiver that made room (or spuriously): try before paying for the barrier.
        r = attempt(true, progressed);
        if (r != Push::kFull || progressed) {
          break;
        }
      }
      senders_parked_.fetch_sub(1, std::memory_order_relaxed);
      // The wake-up that reached this sender is used up (it may have left right after it, without
      // clearing the flag at the top of the loop). Pass it on when another sender waits and there
      // is still room.
      send_wake_pending_.store(false, std::memory_order_seq_cst);
      if (senders_parked_.load(std::memory_order_relaxed) != 0 && roomAvailable()) {
        send_wake_pending_.store(true, std::memory_order_relaxed);
        not_full_.notify_one();
      }
      lock.unlock();
      rtprof::blockEnd(blocked_at);
      if (r != Push::kFull) {
        return r;
      }
      // Part of a run went in and the rest waits for room: back to spinning, without the lock.
    }
  }

  // Takes up to `max` items into `sink`, waiting for at least one. Answers how many; 0 once
  // closed and drained, or at the deadline.
  template <class Sink>
  size_t waitToTake(Sink& sink, size_t max, const std::optional<SteadyTime>& deadline) {
    const int spins = chan_detail::spinRounds();
    for (int spin = 0;; ++spin) {
      if (size_t n = takeSome(sink, max, false)) {
        return n;
      }
      if (isClosed()) {
        return takeSome(sink, max, false);  // a send that completed just before the close
      }
      if (spin >= spins) {
        break;
      }
      chan_detail::cpuRelax();
    }
    WakeBatch::wakeNow();  // never wait while holding back another thread's wake-up
    const int64_t blocked_at = rtprof::blockStart();
    std::unique_lock<std::mutex> lock(mu_);
    receivers_parked_.fetch_add(1, std::memory_order_seq_cst);
    size_t got = 0;
    while (true) {
      recv_wake_pending_.store(false, std::memory_order_seq_cst);
      got = takeSome(sink, max, true);
      if (got != 0) {
        break;
      }
      if (isClosed()) {
        got = takeSome(sink, max, true);
        break;
      }
      if (!emptyByIndex()) {
        // A sender has claimed a cell and is still filling it: it may not have seen this
        // receiver parked, so do not wait for its wake-up.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        continue;
      }
      if (deadline) {
        if (not_empty_.wait_until(lock, *deadline) == std::cv_status::timeout) {
          got = takeSome(sink, max, true);
          break;
        }
      } else {
        not_empty_.wait(lock);
      }
      // Woken by a sender's item (or spuriously): try before paying for the barrier.
      got = takeSome(sink, max, true);
      if (got != 0) {
        break;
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
    lock.unlock();
    rtprof::blockEnd(blocked_at);
    return got;
  }

  const size_t capacity_;
  const size_t ring_size_;
  const size_t mask_;
  std::unique_ptr<Cell[]> cells_;

  // Each index on a line of its own, written only by its side; the senders' copy of the read
  // position (for capacities that are not a power of two) sits with the write position.
  alignas(chan_detail::kCacheLine) std::atomic<size_t> enq_{0};
  std::atomic<size_t> deq_seen_{0};
  alignas(chan_detail::kCacheLine) std::atomic<size_t> deq_{0};
  // Read on every send and receive, written only on the slow paths.
  alignas(chan_detail::kCacheLine) std::atomic<bool> closed_{false};
  std::atomic<int> receivers_parked_{0};  // receivers in the slow path of a receive
  std::atomic<int> selects_parked_{0};    // registered selectReady waiters
  std::atomic<int> senders_parked_{0};
  std::atomic<bool> recv_wake_pending_{false};  // a receiver was woken and has not run yet
  std::atomic<bool> send_wake_pending_{false};

  alignas(chan_detail::kCacheLine) mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  WaiterList waiters_;
};

}  // namespace bm
