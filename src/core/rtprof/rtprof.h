// The agent's own runtime profiler: where its threads wait and how they came to be.
//
// - Blocking events ("block"): while the block rate r is not 0, every wait of the kit (a Chan
//   send on a full queue or receive on an empty one, selectReady, Done, condition and mailbox
//   waits, mutex waits) that lasted d ns is recorded with the waiting thread's stack when d >= r,
//   else with probability d / r (and then counted as r / d events of r ns each).
// - Lock contention ("mutex"): while the fraction n is not 0, one contended acquisition of a
//   bm::Mutex in n is recorded with the stack of the acquisition and the time it waited; the
//   snapshot scales counts and delays by n.
// - Thread creations ("threadcreate"): every thread the kit starts records its creating stack,
//   always.
// - Task stacks ("goroutine"): a snapshot takes the current stack of every thread of the process
//   by a real-time signal to each thread; the handler copies its backtrace into a preallocated
//   slot, without allocating or locking.
//
// Wait sites call blockStart() before they park and blockEnd() after; with profiling off that is
// one relaxed atomic load. Recording and snapshots are safe from any thread; recording takes a
// lock of this profiler only (a leaf: nothing is called under it). Snapshots allocate and are
// O(stacks); at most one task-stack snapshot runs at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bm::rtprof {

namespace detail {
inline std::atomic<int64_t> block_rate{0};
inline std::atomic<int64_t> mutex_fraction{0};
// Either of the two is on: what bm::Mutex looks at before it takes its lock.
inline std::atomic<bool> contention_watched{false};
int64_t nowNanos();
void blockEvent(int64_t start, int64_t end);
void contentionEvent(int64_t start, int64_t end);
}  // namespace detail

// Sets the blocking-event rate in nanoseconds (0 switches the sampling off, 1 records every
// event).
void SetBlockProfileRate(int64_t rate);
int64_t blockProfileRate();
// Sets the lock-contention fraction (0 off) and answers the previous one.
int64_t SetMutexProfileFraction(int64_t fraction);

// A wait site: `int64_t t = blockStart();` before the wait, `blockEnd(t);` after it.
inline int64_t blockStart() {
  return detail::block_rate.load(std::memory_order_relaxed) != 0 ? detail::nowNanos() : 0;
}
inline void blockEnd(int64_t start) {
  if (start != 0) {
    detail::blockEvent(start, detail::nowNanos());
  }
}

// The same for a scope that waits.
class BlockScope {
 public:
  // `waits` false: the scope did not wait (a signal found ready) and records nothing.
  explicit BlockScope(bool waits = true) : start_(waits ? blockStart() : 0) {}
  BlockScope(const BlockScope&) = delete;
  BlockScope& operator=(const BlockScope&) = delete;
  ~BlockScope() { blockEnd(start_); }

 private:
  int64_t start_;
};

// Whether lock acquisitions are watched (the block or the mutex profile is on); one relaxed load.
inline bool contentionWatched() {
  return detail::contention_watched.load(std::memory_order_relaxed);
}

// A contended lock acquisition (bm::Mutex after its try_lock failed): `contentionStart()` before
// the waiting lock, `contentionEnd(t)` once it is held. Counts for both the block and the mutex
// profiles.
inline int64_t contentionStart() {
  return (detail::block_rate.load(std::memory_order_relaxed) |
          detail::mutex_fraction.load(std::memory_order_relaxed)) != 0
             ? detail::nowNanos()
             : 0;
}
inline void contentionEnd(int64_t start) {
  if (start != 0) {
    detail::contentionEvent(start, detail::nowNanos());
  }
}

// Records the calling stack as the creation of one thread. Called by the launchers on the
// creating thread, once per thread started.
void noteThreadCreate();

// The snapshot of the named profile ("block", "mutex", "threadcreate", "goroutine") in pprof's
// format: a gzip-compressed profile.proto with function names. Empty for any other name.
std::optional<std::string> WriteProfile(std::string_view name);

}  // namespace bm::rtprof
