#include "core/polytick/polytick.h"

#include <bit>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/panic.h"
#include "core/base/select.h"
#include "core/base/task.h"

namespace bm::polytick {

std::optional<Time> TickQueue::recv() {
  std::unique_lock<bm::Mutex> lock(mu_);
  while (!slot_ && !closed_) {
    ++receivers_parked_;
    cv_.wait(lock);
    --receivers_parked_;
  }
  return popLocked();
}

std::optional<Time> TickQueue::tryRecv() {
  std::lock_guard<bm::Mutex> lock(mu_);
  return popLocked();
}

std::optional<Time> TickQueue::recvUntil(SteadyTime deadline) {
  std::unique_lock<bm::Mutex> lock(mu_);
  while (!slot_ && !closed_) {
    ++receivers_parked_;
    auto status = cv_.wait_until(lock, deadline);
    --receivers_parked_;
    if (status == std::cv_status::timeout) {
      break;
    }
  }
  return popLocked();
}

bool TickQueue::isClosed() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return closed_;
}

bool TickQueue::drained() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return closed_ && !slot_;
}

bool TickQueue::ready() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return slot_.has_value() || closed_;
}

void TickQueue::addWaiter(Waiter* w) {
  std::lock_guard<bm::Mutex> lock(mu_);
  waiters_.add(w);
}

void TickQueue::removeWaiter(Waiter* w) {
  std::lock_guard<bm::Mutex> lock(mu_);
  waiters_.remove(w);
}

bool TickQueue::replace(Time t) {
  std::unique_lock<bm::Mutex> lock(mu_);
  if (closed_) {
    return false;
  }
  bool had = slot_.has_value();
  slot_ = t;
  waiters_.notifyAll();
  if (receivers_parked_ > 0) {
    lock.unlock();
    cv_.notify_one();
  }
  return had;
}

bool TickQueue::takeOut() {
  std::lock_guard<bm::Mutex> lock(mu_);
  return popLocked().has_value();
}

void TickQueue::close() {
  std::unique_lock<bm::Mutex> lock(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  waiters_.notifyAll();
  lock.unlock();
  cv_.notify_all();
}

std::optional<Time> TickQueue::popLocked() {
  std::optional<Time> out;
  out.swap(slot_);
  return out;
}

namespace {

// The ticker's handle on a subscription's queue.
class OwnedTickQueue final : public TickQueue {
 public:
  using TickQueue::close;
  using TickQueue::replace;
  using TickQueue::takeOut;
};

// The recent outcomes of a subscription for the drop-rate rule: each outcome is shifted in at
// bit 0, 1 for a delivered tick and 0 for a lost one.
struct MovingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;  // recorded outcomes, at most 31

  void record(bool delivered) {
    val = (val << 1) | (delivered ? 1U : 0U);
    if (samples < 31) {
      ++samples;
    }
  }
  int successPct() const { return std::popcount(val) * 100 / 32; }
};

class SubscriberImpl;

// What the ticker task, the handle and every subscription share; `mux` guards all of it and
// every field of the subscriptions.
struct Core {
  Core(Duration offset_in, Duration period_in, TickClock& clock_in)
      : offset(offset_in), period(period_in), clock(clock_in) {}

  const Duration offset;
  const Duration period;
  TickClock& clock;

  mutable bm::Mutex mux;
  std::map<std::string, std::shared_ptr<SubscriberImpl>> subscribers;
  bool timer_running = false;
  Done stop_ch;
  Done finish_ch;
  bool stop_ch_closed = false;
  bool finish_ch_closed = false;
  int64_t dropped = 0;

  void finishIfDoneLocked() {
    if (stop_ch_closed && !finish_ch_closed && subscribers.empty()) {
      finish_ch_closed = true;
      finish_ch.close();
    }
  }
  void closeAllLocked();
  void deliverLocked(Time t);
};

class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<Core> owner, std::string name)
      : owner_(std::move(owner)), name_(std::move(name)) {}

  TickQueue& C() override {
    std::lock_guard<bm::Mutex> lock(owner_->mux);
    started_ = true;
    return ch_;
  }

  const std::string& Name() const override { return name_; }

  void Nuke() override {
    std::lock_guard<bm::Mutex> lock(owner_->mux);
    closeLocked();
  }

  void NukeOnDroppedRate(int percent) override {
    std::lock_guard<bm::Mutex> lock(owner_->mux);
    if (percent > 0 && percent < 100) {
      min_success_pct_ = 100 - percent;
      success_pct_.emplace();
    } else {
      min_success_pct_ = 0;
      success_pct_.reset();
    }
    last_tick_lost_ = false;
  }

  bool NukedByDroppedRate() const override {
    std::lock_guard<bm::Mutex> lock(owner_->mux);
    return nuked_by_lost_ticks_;
  }

  void SetPeriod(int period, int offset) override {
    std::lock_guard<bm::Mutex> lock(owner_->mux);
    bool changed = true;
    if (period < 1) {
      period_ = 0;
      ticks_to_skip_ = -1;
    } else {
      changed = period != period_;
      period_ = period;
      ticks_to_skip_ = offset >= 0 && offset < period ? period - offset - 1 : 0;
    }
    if (changed && started_ && !ch_closed_) {
      if (ch_.takeOut() && ticks_to_skip_ > 0) {
        --ticks_to_skip_;
      }
    }
  }

  void Unsubscribe() override {
    Core& core = *owner_;
    std::lock_guard<bm::Mutex> lock(core.mux);
    if (!unsubscribed_) {
      unsubscribed_ = true;
      // Only the subscription that owns the name's entry may remove it: an older one of the
      // same name, replaced while its queue was already closed, must not withdraw its successor.
      auto it = core.subscribers.find(name_);
      if (it != core.subscribers.end() && it->second.get() == this) {
        core.subscribers.erase(it);
      }
    }
    closeLocked();
    core.finishIfDoneLocked();
  }

  // The rest runs under the owner's mux.
  void closeLocked() {
    if (!ch_closed_) {
      ch_closed_ = true;
      ch_.close();
    }
  }

  // One tick of time `t`.
  void deliverLocked(Time t) {
    if (!started_ || ch_closed_) {
      return;
    }
    if (period_ == 0) {
      return;  // SetPeriod below 1: no further tick
    }
    if (ticks_to_skip_ != 0) {
      --ticks_to_skip_;
      return;
    }
    ticks_to_skip_ = period_ - 1;
    if (ch_.replace(t)) {
      // The unread tick was replaced by the new one: it is lost.
      ++dropped_;
      ++owner_->dropped;
      if (success_pct_ && !last_tick_lost_) {
        last_tick_lost_ = true;
        bool window_full = success_pct_->samples == 31;
        success_pct_->record(false);
        if (window_full && success_pct_->successPct() < min_success_pct_) {
          nuked_by_lost_ticks_ = true;
          ch_.takeOut();  // closed by the rule: the reader gets no further tick
          closeLocked();
        }
      }
    } else if (success_pct_) {
      last_tick_lost_ = false;
      success_pct_->record(true);
    }
  }

  void startClosedLocked() { closeLocked(); }
  void markReplacedLocked() {
    if (!ch_closed_) {
      closeLocked();
      unsubscribed_ = true;
    }
  }
  int64_t droppedLocked() const { return dropped_; }
  void setDroppedLocked(int64_t n) { dropped_ = n; }

 private:
  OwnedTickQueue ch_;
  const std::shared_ptr<Core> owner_;
  const std::string name_;
  bool started_ = false;
  bool ch_closed_ = false;
  bool unsubscribed_ = false;
  bool nuked_by_lost_ticks_ = false;
  bool last_tick_lost_ = false;
  int64_t dropped_ = 0;
  int64_t period_ = 1;
  int64_t ticks_to_skip_ = 0;
  int min_success_pct_ = 0;
  std::optional<MovingAverage> success_pct_;
};

void Core::closeAllLocked() {
  for (auto& [name, sub] : subscribers) {
    sub->closeLocked();
  }
}

void Core::deliverLocked(Time t) {
  for (auto& [name, sub] : subscribers) {
    sub->deliverLocked(t);
  }
}

// Go-style floor modulo, so that instants before 1970 align the same way.
int64_t floorMod(int64_t a, int64_t m) {
  int64_t r = a % m;
  return r < 0 ? r + m : r;
}

void runTicker(Core& core) {
  TickClock& clock = core.clock;
  const int64_t period = core.period.count();
  if (core.offset.count() >= 0) {
    const int64_t offset = core.offset.count();
    int64_t c = floorMod(clock.now().unixNano(), period);
    if (c != offset) {
      int64_t wait = c < offset ? offset - c : offset + period - c;
      clock.sleepUntil(clock.steadyNow() + Duration(wait), core.stop_ch);
    }
  }
  {
    std::lock_guard<bm::Mutex> lock(core.mux);
    if (core.stop_ch_closed) {
      core.closeAllLocked();
      return;
    }
    core.timer_running = true;
  }
  SteadyTime next = clock.steadyNow() + core.period;
  bool immediate = core.offset.count() >= 0;
  while (true) {
    if (!immediate) {
      if (!clock.sleepUntil(next, core.stop_ch)) {
        break;
      }
      // A late wake-up skips the ticks it missed, as a periodic timer does.
      SteadyTime now = clock.steadyNow();
      next += core.period;
      if (next <= now) {
        next += core.period * ((now - next) / core.period + 1);
      }
    }
    immediate = false;
    Time t = clock.now();
    std::lock_guard<bm::Mutex> lock(core.mux);
    if (core.stop_ch_closed) {
      break;
    }
    core.deliverLocked(t);
  }
  std::lock_guard<bm::Mutex> lock(core.mux);
  core.closeAllLocked();
}

class TickerImpl final : public Ticker {
 public:
  TickerImpl(Duration offset, Duration period, TickClock& clock)
      : core_(std::make_shared<Core>(offset, period, clock)) {
    task_ = goPlain("polytick", [core = core_] { runTicker(*core); });
  }

  ~TickerImpl() override {
    Stop();
    task_.join();
    std::vector<std::jthread> watchers;
    {
      std::lock_guard<bm::Mutex> lock(watchers_mu_);
      watchers.swap(watchers_);
    }
    for (auto& w : watchers) {
      w.join();
    }
    // Subscriptions still held elsewhere keep the shared part alive; drop the table's references
    // so that it does not keep them alive in turn.
    std::map<std::string, std::shared_ptr<SubscriberImpl>> subs;
    {
      std::lock_guard<bm::Mutex> lock(core_->mux);
      subs.swap(core_->subscribers);
    }
  }

  int64_t Dropped() const override {
    std::lock_guard<bm::Mutex> lock(core_->mux);
    return core_->dropped;
  }

  std::map<std::string, int64_t> DroppedDetails() const override {
    std::lock_guard<bm::Mutex> lock(core_->mux);
    std::map<std::string, int64_t> out;
    for (const auto& [name, sub] : core_->subscribers) {
      out[name] = sub->droppedLocked();
    }
    out["ticker"] = core_->dropped;
    return out;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return subscribe(name, true);
  }

  Done& FinishCh() override { return core_->finish_ch; }

  bool IsSubscribed(const std::string& name) const override {
    std::lock_guard<bm::Mutex> lock(core_->mux);
    return core_->subscribers.count(name) > 0;
  }

  void Stop() override {
    std::lock_guard<bm::Mutex> lock(core_->mux);
    if (core_->stop_ch_closed) {
      return;
    }
    core_->stop_ch_closed = true;
    core_->stop_ch.close();  // wakes the ticker task, which closes every open queue
    core_->timer_running = false;
    core_->finishIfDoneLocked();
  }

  Done& StopCh() override { return core_->stop_ch; }

  bool Stopped() const override {
    std::lock_guard<bm::Mutex> lock(core_->mux);
    return core_->stop_ch_closed;
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return subscribe(name, false);
  }

  Ticker& WithContext(std::shared_ptr<Done> cancel) override {
    auto watcher = goPlain("polytick-ctx", [this, cancel = std::move(cancel)] {
      if (selectReady({cancel.get(), &core_->stop_ch}) == 0) {
        Stop();
      }
    });
    std::lock_guard<bm::Mutex> lock(watchers_mu_);
    watchers_.push_back(std::move(watcher));
    return *this;
  }

 private:
  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry) {
    auto sub = std::make_shared<SubscriberImpl>(core_, name);
    std::lock_guard<bm::Mutex> lock(core_->mux);
    auto it = core_->subscribers.find(name);
    if (it != core_->subscribers.end()) {
      sub->setDroppedLocked(it->second->droppedLocked());
      it->second->markReplacedLocked();
    }
    if (dry || core_->stop_ch_closed) {
      sub->startClosedLocked();
    }
    core_->subscribers[name] = sub;
    return sub;
  }

  std::shared_ptr<Core> core_;
  std::jthread task_;
  bm::Mutex watchers_mu_;
  std::vector<std::jthread> watchers_;
};

}  // namespace

std::shared_ptr<Ticker> New(Duration offset, Duration period, TickClock& clock) {
  if (period.count() <= 0) {
    throw Panic("non-positive interval for NewTicker");
  }
  return std::make_shared<TickerImpl>(offset, period, clock);
}

}  // namespace bm::polytick
