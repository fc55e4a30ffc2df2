// The connection executor: runs the tasks of async connections on a small, fixed pool of worker
// threads, so that the number of threads does not grow with the number of connections, and one
// timer facility for their waits.
//
// Each async connection owns a Mailbox: a bounded FIFO of segments (a null segment means close)
// plus at most one pending timer. A mailbox is served by at most one worker at a time and its
// events are delivered in order, so exactly one flow drives a connection at a time. A sender
// waits while the mailbox is full; a send on a closed mailbox is dropped.
//
// Timers read the executor's Clock. With manual timers (tests with a bm::ManualClock) no timer
// thread runs: the test steps the clock and calls fireDueTimers(). waitIdle() waits until no
// mailbox has work queued or running, which lets tests observe the tasks deterministically.
//
// Lifetime: the process-wide executor is never destroyed (connection tasks may outlive the
// capture run). A test's own executor must outlive every mailbox bound to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "core/base/time.h"

namespace bm::proto::tcp::sniffer {

class Executor;

// What a mailbox delivers its events to (the connection). Called on a worker, one call at a time
// per mailbox; must not throw.
class MailboxTarget {
 public:
  virtual ~MailboxTarget() = default;
  // A queued segment; null is the close sentinel.
  virtual void onSegment(std::unique_ptr<pcap::pkt::SavedPacket> segment) = 0;
  // The armed wait elapsed without being re-armed or cancelled.
  virtual void onTimer() = 0;
};

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  using Item = std::unique_ptr<pcap::pkt::SavedPacket>;

  Mailbox(Executor& executor, size_t capacity, std::shared_ptr<MailboxTarget> target);
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Queues an item, waiting while the mailbox is full. Answers false (the item is dropped) once
  // the mailbox is closed, also when it closes while the sender waits.
  bool send(Item item);

  // Closes the mailbox: queued items are dropped, waiting senders wake and drop theirs, no
  // further event is delivered, the timer is cancelled and the target is released once the
  // current event returns. Idempotent; any thread.
  void close();
  bool isClosed() const;
  size_t size() const;
  size_t capacity() const { return capacity_; }

  // On the mailbox's own worker: (re)starts the wait; onTimer follows after d unless the wait is
  // re-armed or cancelled first. A segment that arrives first is delivered first.
  void armTimer(Duration d);
  void cancelTimer();

 private:
  friend class Executor;

  // On a worker: delivers up to a batch of events.
  void run();
  // From the timer facility: the wait of generation gen elapsed.
  void timerFired(uint64_t gen);
  // Marks the mailbox scheduled; answers whether the caller must hand it to the executor.
  bool markScheduledLocked();

  Executor& executor_;
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable space_;
  std::vector<Item> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t waiting_senders_ = 0;
  bool closed_ = false;
  bool scheduled_ = false;
  bool timer_due_ = false;
  uint64_t due_gen_ = 0;
  std::shared_ptr<MailboxTarget> target_;

  // Guarded by the executor's timer mutex.
  uint64_t timer_gen_ = 0;
  SteadyTime deadline_{};
  size_t heap_index_ = SIZE_MAX;
};

class Executor {
 public:
  struct Options {
    size_t workers = 4;
    const Clock* clock = nullptr;  // null: systemClock()
    bool manualTimers = false;     // no timer thread; fireDueTimers() runs due timers
  };

  explicit Executor(Options options);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The executor of every sniffer that is not given one: real time, never destroyed.
  static Executor& processWide();

  const Clock& clock() const { return *clock_; }
  // Worker threads plus the timer thread.
  size_t threadCount() const { return workers_.size() + (timer_thread_.joinable() ? 1 : 0); }

  // Runs every timer due at clock().steadyNow() (for manual timers; harmless otherwise).
  void fireDueTimers();
  // Waits until no mailbox has an event queued or being delivered. Pending timers do not count.
  void waitIdle();
  // Mailboxes with a timer armed.
  size_t timersArmed() const;

 private:
  friend class Mailbox;

  // Hands a mailbox to the workers; requeue is a mailbox that is already counted as scheduled.
  void schedule(std::shared_ptr<Mailbox> mb, bool requeue = false);
  void unscheduled();
  void setTimer(Mailbox& mb, SteadyTime deadline);
  void clearTimer(Mailbox& mb);
  void workerLoop();
  void timerLoop();
  // Takes the due timers out of the heap (timer mutex held).
  void popDueLocked(SteadyTime now,
                    std::vector<std::pair<std::shared_ptr<Mailbox>, uint64_t>>& out);
  void heapRemoveLocked(size_t i);
  void siftUp(size_t i);
  void siftDown(size_t i);
  void heapSwap(size_t a, size_t b);

  const Clock* clock_;
  const bool manual_;

  std::mutex run_mu_;
  std::condition_variable run_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::shared_ptr<Mailbox>> run_queue_;
  size_t scheduled_ = 0;  // mailboxes queued or running
  bool stopping_ = false;

  mutable std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::vector<std::shared_ptr<Mailbox>> heap_;  // min-heap on deadline_
  bool timer_stopping_ = false;

  // Started through goPlain: an exception that escapes a worker or the timer ends the process.
  std::vector<std::jthread> workers_;
  std::jthread timer_thread_;
};

}  // namespace bm::proto::tcp::sniffer
