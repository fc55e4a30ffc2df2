#include "core/polytick/tick_clock.h"

#include <algorithm>

#include "core/base/mutex.h"
#include "core/base/select.h"

namespace bm::polytick {

namespace {

class RealTickClock final : public TickClock {
 public:
  Time now() const override { return systemClock().now(); }
  SteadyTime steadyNow() const override { return SteadyClock::now(); }
  bool sleepUntil(SteadyTime deadline, Selectable& stop) override {
    return selectReady({&stop}, deadline) < 0;
  }
};

}  // namespace

TickClock& realTickClock() {
  static auto* clock = new RealTickClock();  // never destroyed: ticker threads may outlive statics
  return *clock;
}

ManualTickClock::ManualTickClock(Time start)
    : wall_(start), steady_(SteadyTime{} + std::chrono::hours(1)) {}

Time ManualTickClock::now() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return wall_;
}

SteadyTime ManualTickClock::steadyNow() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return steady_;
}

bool ManualTickClock::sleepUntil(SteadyTime deadline, Selectable& stop) {
  Sleeper self;
  std::unique_lock<bm::Mutex> lock(mu_);
  // Lock order: this clock, then the stop source, then the waiter; the stop source never calls
  // back into the clock.
  stop.addWaiter(&self.waiter);
  sleepers_.push_back(&self);
  while (steady_ < deadline && !stop.ready()) {
    self.seen_generation = generation_;
    idle_cv_.notify_all();
    lock.unlock();
    self.waiter.waitUntil(std::nullopt);
    lock.lock();
  }
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &self));
  stop.removeWaiter(&self.waiter);
  return !stop.ready();
}

void ManualTickClock::advance(Duration d) {
  std::lock_guard<bm::Mutex> lock(mu_);
  wall_ = wall_.add(d);
  steady_ += d;
  ++generation_;
  for (Sleeper* s : sleepers_) {
    s->waiter.notify();
  }
}

void ManualTickClock::setWall(Time t) {
  std::lock_guard<bm::Mutex> lock(mu_);
  wall_ = t;
}

size_t ManualTickClock::settledLocked() const {
  return static_cast<size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [this](Sleeper* s) {
    return s->seen_generation == generation_;
  }));
}

void ManualTickClock::waitIdle(size_t sleepers) {
  std::unique_lock<bm::Mutex> lock(mu_);
  idle_cv_.wait(lock, [&] { return settledLocked() >= sleepers; });
}

}  // namespace bm::polytick
