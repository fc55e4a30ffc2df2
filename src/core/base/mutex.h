// bm::Mutex, the project's mutex: a std::mutex underneath, with the same interface (lock,
// unlock, try_lock; usable with std::lock_guard, std::unique_lock and std::scoped_lock), whose
// contended acquisitions the runtime profiler sees (core/rtprof: the mutex profile and, as a
// wait, the block profile). While neither profile is on, a lock costs one relaxed load more than
// std::mutex::lock.
//
// bm::CondVar is std::condition_variable for a std::unique_lock<bm::Mutex>; its waits are
// blocking events of the block profile. Both are safe from any thread, as their std forms are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/rtprof/rtprof.h"

namespace bm {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    // Off, the lock is std::mutex's own behind one relaxed load: the sniffer lock is taken per
    // packet, and a try_lock first is not the same fast path in glibc.
    if (!rtprof::contentionWatched()) {
      mu_.lock();
      return;
    }
    if (!mu_.try_lock()) {
      lockSlow();
    }
  }
  bool try_lock() { return mu_.try_lock(); }  // NOLINT(readability-identifier-naming): std's name
  void unlock() { mu_.unlock(); }

  // The std::mutex underneath, for code that must hand one to the standard library.
  std::mutex& native() { return mu_; }

 private:
  void lockSlow();

  std::mutex mu_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }  // NOLINT(readability-identifier-naming)
  void notify_all() noexcept { cv_.notify_all(); }  // NOLINT(readability-identifier-naming)

  void wait(std::unique_lock<Mutex>& lock) {
    rtprof::BlockScope blocked;
    waitNative(lock);
  }
  template <class Pred>
  void wait(std::unique_lock<Mutex>& lock, Pred pred) {
    if (pred()) {
      return;
    }
    rtprof::BlockScope blocked;
    while (!pred()) {
      waitNative(lock);
    }
  }

  template <class Clock, class Duration>
  std::cv_status wait_until(  // NOLINT(readability-identifier-naming)
      std::unique_lock<Mutex>& lock, const std::chrono::time_point<Clock, Duration>& t) {
    rtprof::BlockScope blocked;
    Native native(lock);
    return cv_.wait_until(native.lock, t);
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(  // NOLINT(readability-identifier-naming)
      std::unique_lock<Mutex>& lock, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
    if (pred()) {
      return true;
    }
    rtprof::BlockScope blocked;
    Native native(lock);
    return cv_.wait_until(native.lock, t, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(  // NOLINT(readability-identifier-naming)
      std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lock, std::chrono::steady_clock::now() + d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(  // NOLINT(readability-identifier-naming)
      std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return wait_until(lock, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  // The caller's lock seen as a lock of the std::mutex underneath, for the wait's duration; the
  // caller's lock still owns the mutex afterwards.
  struct Native {
    explicit Native(std::unique_lock<Mutex>& l) : lock(l.mutex()->native(), std::adopt_lock) {}
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() { (void)lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  void waitNative(std::unique_lock<Mutex>& lock) {
    Native native(lock);
    cv_.wait(native.lock);
  }

  std::condition_variable cv_;
};

}  // namespace bm
