// The shared wall-clock aligned ticker and its named subscriptions.
//
// The agent makes one ticker with an offset and a period of one second: its first tick comes at
// the next whole second of the wall clock, then one every second, paced by the monotonic clock;
// each tick carries the wall-clock time at which it fired. Each periodic task subscribes under
// its own name and reads ticks from its subscription's queue, which holds at most one tick: a
// new tick that finds the previous one still unread replaces it, and the replaced tick is
// counted as dropped. A slow or stuck reader never delays the ticker or the other readers.
//
// Stopping the ticker closes every subscription's queue, which ends the tasks that read them; the
// ticker has finished once the last subscription has been withdrawn after the stop. A dry
// subscription starts with its queue closed and only keeps its name registered.
//
// Every operation is safe from any thread; all of them are serialised by the ticker's one lock.
// A subscription's queue (`C`) stays valid while its Subscriber is held. Destroying the ticker
// stops it and joins its threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/done.h"
#include "core/base/mutex.h"
#include "core/base/select.h"
#include "core/base/time.h"
#include "core/polytick/tick_clock.h"

namespace bm::polytick {

// A subscription's queue of ticks: room for one wall-clock time. Readers may `recv`, `tryRecv`
// or `selectReady` on it; it is closed when the subscription ends. Only the ticker writes to it,
// and it swaps an unread tick for the new one in one step, so a reader that found the queue ready
// always finds a tick (or the close) when it then receives without waiting.
class TickQueue : public Selectable {
 public:
  TickQueue() = default;
  TickQueue(const TickQueue&) = delete;
  TickQueue& operator=(const TickQueue&) = delete;

  // Waits for a tick. Empty once the queue is closed and drained.
  std::optional<Time> recv();
  // Never waits: empty when no tick is waiting.
  std::optional<Time> tryRecv();
  // Waits for a tick until `deadline`. Empty on time-out and once closed and drained.
  std::optional<Time> recvUntil(SteadyTime deadline);
  bool isClosed() const;
  // Closed and nothing left to receive.
  bool drained() const;

  bool ready() const override;
  void addWaiter(Waiter* w) override;
  void removeWaiter(Waiter* w) override;

 protected:
  // The ticker's side. Answers true when an unread tick was replaced.
  bool replace(Time t);
  // Takes a waiting tick out; answers whether there was one.
  bool takeOut();
  void close();

 private:
  std::optional<Time> popLocked();

  mutable bm::Mutex mu_;
  bm::CondVar cv_;
  std::optional<Time> slot_;
  bool closed_ = false;
  int receivers_parked_ = 0;
  WaiterList waiters_;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // The tick queue. Marks the subscription started: ticks are delivered only from then on.
  virtual TickQueue& C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the queue if open; the subscription stays registered.
  virtual void Nuke() = 0;
  // Closes the queue once the share of lost ticks among the last 32 outcomes stays above
  // `percent` (1 to 99); any other value switches the rule off.
  virtual void NukeOnDroppedRate(int percent) = 0;
  virtual bool NukedByDroppedRate() const = 0;
  // Delivers one tick in `period`, starting `offset` ticks from now (period below 1: no more
  // ticks).
  virtual void SetPeriod(int period, int offset) = 0;
  // Withdraws the subscription and closes its queue. Harmless when repeated.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Ticks lost over all subscriptions.
  virtual int64_t Dropped() const = 0;
  // A new table: every registered subscription's lost ticks, and "ticker" with the total.
  virtual std::map<std::string, int64_t> DroppedDetails() const = 0;
  // Registers a subscription whose queue is closed from the start.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Closed once the ticker is stopped and no subscription is registered any more.
  virtual Done& FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) const = 0;
  // Stops the ticker: no more ticks, and every open queue is closed. Only the first call counts.
  virtual void Stop() = 0;
  // Closed by Stop.
  virtual Done& StopCh() = 0;
  virtual bool Stopped() const = 0;
  // Registers a subscription under `name`, replacing (and closing) an earlier one of that name
  // and carrying its lost-tick count over. After Stop the queue is closed from the start.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Stops the ticker when `cancel` closes before the ticker is stopped. Answers this ticker.
  virtual Ticker& WithContext(std::shared_ptr<Done> cancel) = 0;
};

// Makes a ticker and starts its task. With an offset of 0 or more the first tick comes at the
// next instant whose wall-clock Unix nanoseconds modulo `period` equal `offset`, then one every
// `period`; with a negative offset the first tick comes one period after the start. A period
// below 1 ns is a panic.
std::shared_ptr<Ticker> New(Duration offset, Duration period, TickClock& clock = realTickClock());

}  // namespace bm::polytick
