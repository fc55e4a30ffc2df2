// The clock the shared ticker is paced by: wall time for the ticks' values, monotonic time for the
// pacing, and a sleep that a stop signal cuts short. The real one sleeps on the monotonic clock;
// ManualTickClock moves only when a test advances it, and advancing wakes every sleeper whose
// deadline has come, so ticker tests step time instead of sleeping.
//
// Both are safe from any thread. A clock must outlive every ticker that uses it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/select.h"
#include "core/base/time.h"

namespace bm::polytick {

class TickClock : public Clock {
 public:
  // Sleeps until the monotonic clock reaches `deadline` or `stop` is ready. Answers true when the
  // deadline was reached with `stop` not ready; false as soon as `stop` is ready.
  virtual bool sleepUntil(SteadyTime deadline, Selectable& stop) = 0;
};

// The system clocks. Never destroyed.
TickClock& realTickClock();

// A clock that moves only when told. Wall and monotonic time advance together.
class ManualTickClock final : public TickClock {
 public:
  explicit ManualTickClock(Time start = Time::fromUnix(1600000000, 0));

  Time now() const override;
  SteadyTime steadyNow() const override;
  bool sleepUntil(SteadyTime deadline, Selectable& stop) override;

  // Moves both clocks forward and wakes every sleeper.
  void advance(Duration d);
  // Sets the wall clock alone (a wall-clock step); monotonic time does not move.
  void setWall(Time t);

  // Waits until at least `sleepers` threads sleep in sleepUntil and each of them has looked at
  // the clock since the last advance, so whatever the last step set off has been done.
  void waitIdle(size_t sleepers = 1);

 private:
  struct Sleeper {
    Waiter waiter;
    uint64_t seen_generation = 0;
  };
  size_t settledLocked() const;

  mutable bm::Mutex mu_;
  bm::CondVar idle_cv_;
  Time wall_;
  SteadyTime steady_;
  uint64_t generation_ = 0;
  std::vector<Sleeper*> sleepers_;
};

}  // namespace bm::polytick
