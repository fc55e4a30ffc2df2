// The connection executor: runs the tasks of async connections, and one timer facility for their
// waits. It has two forms:
//   - worker threads (a small, fixed pool, so the number of threads does not grow with the number
//     of connections), for a process that may run on several CPUs;
//   - cooperative, for a process pinned to one CPU: no worker thread; the tasks run on the thread
//     that queued their segments (the capture thread) when its batch of frames ends (a WakeBatch,
//     core/base/wake_batch.h), or at once when it has no batch open. On one CPU every hand-off to
//     another thread is a context switch, so the road then makes none.
//
// Each async connection owns a Mailbox: a bounded FIFO of segments (a null segment means close)
// plus at most one pending timer. A mailbox is served by at most one flow at a time and its
// events are delivered in order, so exactly one flow drives a connection at a time. A sender
// waits while the mailbox is full (cooperatively: it runs the queued tasks itself, then waits if
// another thread is serving the mailbox; with workers: it serves the mailbox itself when no worker
// has taken it yet, else waits until the worker's turn has freed half of it); a send on a closed
// mailbox is dropped. Inside a WakeBatch the wake-up of the workers is held until the batch ends,
// so a batch of frames wakes a worker once, not once per segment, and a worker that runs out of
// work spins briefly before it parks, so that the next batch's mailboxes find it awake.
//
// Timers read the executor's Clock. Re-arming a wait for later (every segment of a pending
// message does) only records the new deadline; the timer facility re-files it when the old one
// comes due. A cooperative executor's due timers are run by the capture thread at the end of a
// batch; the timer thread runs them only when no batch has come by a short grace after they fell
// due (an idle capture). With manual timers (tests with a bm::ManualClock) no timer thread runs:
// the test steps the clock and calls fireDueTimers(). waitIdle() waits until no mailbox has work
// queued or running (running the queued tasks itself when cooperative), which lets tests observe
// the tasks deterministically.
//
// Lifetime: the process-wide executor is never destroyed (connection tasks may outlive the
// capture run). A test's own executor must outlive every mailbox bound to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "core/base/mutex.h"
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

  // From the timer facility: the wait of generation gen elapsed.
  void timerFired(uint64_t gen);
  // Marks the mailbox scheduled; answers whether the caller must hand it to the executor.
  bool markScheduledLocked();
  // On the flow that serves it: delivers up to a batch of events. Answers true when it stopped
  // with work left (still scheduled), false when it unscheduled itself.
  bool deliver();

  Executor& executor_;
  const size_t capacity_;

  mutable bm::Mutex mu_;
  bm::CondVar space_;
  std::vector<Item> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t waiting_senders_ = 0;
  bool closed_ = false;
  bool scheduled_ = false;
  bool timer_due_ = false;
  uint64_t due_gen_ = 0;
  std::shared_ptr<MailboxTarget> target_;

  // Guarded by the executor's timer mutex. deadline_ is when the wait elapses; heap_key_ where it
  // is filed in the timer heap (earlier, when the wait was re-armed for later since).
  uint64_t timer_gen_ = 0;
  SteadyTime deadline_{};
  SteadyTime heap_key_{};
  size_t heap_index_ = SIZE_MAX;
};

class Executor {
 public:
  struct Options {
    size_t workers = 4;
    const Clock* clock = nullptr;  // null: systemClock()
    bool manualTimers = false;     // no timer thread; fireDueTimers() runs due timers
    bool cooperative = false;      // no worker thread: tasks run on the thread that queued them

    // The form for this process: cooperative when its CPU affinity allows one CPU only (the
    // agent sets it at start-up, before any task runs), else `workers` worker threads.
    static Options forThisProcess(size_t workers = 4);
  };

  // What the executor did, for tests and benchmarks.
  struct Stats {
    uint64_t workerWakeups = 0;  // worker threads woken to serve mailboxes
    uint64_t workerRuns = 0;     // mailbox turns served by a worker thread
    uint64_t inlineRuns = 0;     // mailbox turns served cooperatively by a thread that queued work
    uint64_t timerThreadRuns = 0;  // mailbox turns served by the timer thread (idle capture)
  };

  explicit Executor(Options options);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The executor of every sniffer that is not given one: real time, Options::forThisProcess(),
  // never destroyed.
  static Executor& processWide();

  const Clock& clock() const { return *clock_; }
  bool cooperative() const { return cooperative_; }
  // Worker threads plus the timer thread.
  size_t threadCount() const { return workers_.size() + (timer_thread_.joinable() ? 1 : 0); }

  // Runs every timer due at clock().steadyNow() (for manual timers; harmless otherwise).
  void fireDueTimers();
  // Waits until no mailbox has an event queued or being delivered. Pending timers do not count.
  // A cooperative executor's queued tasks run on the calling thread.
  void waitIdle();
  // Cooperative: runs the queued tasks, and due timers, on the calling thread until none is left.
  // Does nothing with worker threads, or when the calling thread is already inside it.
  void runQueued();
  // Mailboxes with a timer armed.
  size_t timersArmed() const;
  Stats stats() const;

 private:
  friend class Mailbox;

  // Hands a mailbox to the workers (or, cooperatively, to the calling thread's batch end); requeue
  // is a mailbox that is already counted as scheduled.
  void schedule(std::shared_ptr<Mailbox> mb, bool requeue = false);
  void unscheduled();
  // Serves one queued mailbox on the calling thread; false when none is queued.
  bool runOneQueued();
  // With workers: serves mb on the calling thread (a sender facing a full mailbox) when it waits
  // in the run queue, so that no other flow serves it meanwhile; else does nothing.
  void serveHere(Mailbox& mb);
  void noteQueuedLocked();
  static void heldNotify(void* self);
  static void heldRun(void* self);
  void setTimer(Mailbox& mb, SteadyTime deadline);
  void clearTimer(Mailbox& mb);
  void workerLoop();
  void timerLoop();
  // Takes the due timers out of the heap (timer mutex held); re-files those re-armed for later.
  void popDueLocked(SteadyTime now,
                    std::vector<std::pair<std::shared_ptr<Mailbox>, uint64_t>>& out);
  // Publishes the earliest filed deadline for the lock-free check at a batch end.
  void noteFrontLocked();
  void heapRemoveLocked(size_t i);
  void siftUp(size_t i);
  void siftDown(size_t i);
  void heapSwap(size_t a, size_t b);

  const Clock* clock_;
  const bool manual_;
  const bool cooperative_;

  mutable bm::Mutex run_mu_;
  bm::CondVar run_cv_;
  bm::CondVar idle_cv_;
  std::deque<std::shared_ptr<Mailbox>> run_queue_;
  size_t scheduled_ = 0;           // mailboxes queued or running
  size_t notify_owed_ = 0;         // schedules whose worker wake-up a batch holds
  size_t idle_workers_ = 0;        // workers parked on run_cv_
  std::atomic<size_t> queued_{0};  // run_queue_.size(), for the spin of a worker out of work
  bool stopping_ = false;
  Stats stats_;  // guarded by run_mu_

  mutable bm::Mutex timer_mu_;
  bm::CondVar timer_cv_;
  std::vector<std::shared_ptr<Mailbox>> heap_;    // min-heap on heap_key_
  SteadyTime timer_wake_at_ = SteadyTime::max();  // when the timer thread wakes next
  bool timer_stopping_ = false;
  // The earliest filed deadline in steady nanoseconds (max: none), read without the lock.
  std::atomic<int64_t> front_ns_{INT64_MAX};
  // Batch ends that looked at the timers, for the timer thread's grace (cooperative).
  std::atomic<uint64_t> timer_checks_{0};

  // Started through goPlain: an exception that escapes a worker or the timer ends the process.
  std::vector<std::jthread> workers_;
  std::jthread timer_thread_;
};

}  // namespace bm::proto::tcp::sniffer
