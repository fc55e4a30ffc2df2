#include "agents/proto/tcp/sniffer/executor.h"

#include <sched.h>

#include <algorithm>
#include <utility>

#include "core/base/chan.h"
#include "core/base/mutex.h"
#include "core/base/task.h"
#include "core/base/wake_batch.h"

namespace bm::proto::tcp::sniffer {

namespace {
// Events a flow delivers from one mailbox before it serves the next one in line.
constexpr int kBatch = 32;
// How long after a cooperative executor's timer fell due the timer thread runs it itself, when no
// batch end has looked at the timers meanwhile (the capture is idle or blocked in a read).
constexpr Duration kCooperativeGrace = 20 * kMillisecond;

// The thread inside runQueued, so that a task that sends to a mailbox never nests another run.
thread_local const Executor* running_queued = nullptr;
// The executor whose timer thread this is.
thread_local const Executor* timer_thread_of = nullptr;

int64_t steadyNs(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// ---- Mailbox ----

Mailbox::Mailbox(Executor& executor, size_t capacity, std::shared_ptr<MailboxTarget> target)
    : executor_(executor),
      capacity_(std::max<size_t>(capacity, 1)),
      ring_(capacity_),
      target_(std::move(target)) {}

Mailbox::~Mailbox() = default;

bool Mailbox::markScheduledLocked() {
  if (scheduled_) {
    return false;
  }
  scheduled_ = true;
  return true;
}

bool Mailbox::send(Item item) {
  bool schedule = false;
  {
    std::unique_lock<bm::Mutex> lock(mu_);
    while (!closed_ && count_ == capacity_) {
      // The flow that would make room may be waiting for a wake-up this thread holds, or, with a
      // cooperative executor, be this thread: serve the queued tasks before waiting. With
      // workers, a mailbox still waiting in the run queue has no flow serving it: serving it here
      // makes room at once instead of a sleep until a worker has come and gone.
      lock.unlock();
      WakeBatch::wakeNow();
      executor_.runQueued();
      executor_.serveHere(*this);
      lock.lock();
      if (closed_ || count_ < capacity_) {
        break;
      }
      waiting_senders_++;
      space_.wait(lock);
      waiting_senders_--;
    }
    if (closed_) {
      lock.unlock();
      return false;  // the item is dropped here, outside the lock
    }
    ring_[(head_ + count_) % capacity_] = std::move(item);
    count_++;
    schedule = markScheduledLocked();
  }
  if (schedule) {
    executor_.schedule(shared_from_this());
  }
  return true;
}

void Mailbox::close() {
  std::vector<Item> dropped;
  std::shared_ptr<MailboxTarget> target;
  {
    std::lock_guard<bm::Mutex> lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    for (; count_ > 0; count_--) {
      dropped.push_back(std::move(ring_[head_]));
      head_ = (head_ + 1) % capacity_;
    }
    timer_due_ = false;
    target = std::move(target_);
    space_.notify_all();
  }
  executor_.clearTimer(*this);
}

bool Mailbox::isClosed() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return closed_;
}

size_t Mailbox::size() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return count_;
}

void Mailbox::armTimer(Duration d) { executor_.setTimer(*this, executor_.clock().steadyNow() + d); }

void Mailbox::cancelTimer() {
  executor_.clearTimer(*this);
  std::lock_guard<bm::Mutex> lock(mu_);
  timer_due_ = false;
}

void Mailbox::timerFired(uint64_t gen) {
  bool schedule = false;
  {
    std::lock_guard<bm::Mutex> lock(mu_);
    if (closed_) {
      return;
    }
    timer_due_ = true;
    due_gen_ = gen;
    schedule = markScheduledLocked();
  }
  if (schedule) {
    executor_.schedule(shared_from_this());
  }
}

bool Mailbox::deliver() {
  for (int i = 0; i < kBatch; i++) {
    Item item;
    bool timer = false;
    std::shared_ptr<MailboxTarget> target;
    {
      std::lock_guard<bm::Mutex> lock(mu_);
      if (closed_ || (count_ == 0 && !timer_due_)) {
        scheduled_ = false;
        return false;
      }
      if (count_ > 0) {
        item = std::move(ring_[head_]);
        head_ = (head_ + 1) % capacity_;
        count_--;
        // A waiting sender is woken once half the mailbox is free (or when this turn ends), not
        // for every slot: it then queues a run of segments per wake-up instead of one.
        if (waiting_senders_ > 0 && count_ <= capacity_ / 2) {
          space_.notify_one();
        }
      } else {
        timer_due_ = false;
        uint64_t gen = due_gen_;
        {
          std::lock_guard<bm::Mutex> tl(executor_.timer_mu_);
          timer = gen == timer_gen_;  // not re-armed or cancelled since it fired
        }
        if (!timer) {
          continue;
        }
      }
      target = target_;
    }
    if (timer) {
      target->onTimer();
    } else {
      target->onSegment(std::move(item));
    }
    // What the event staged is queued while this flow still holds the mailbox: once it lets go,
    // another flow may queue the connection's next events.
    WakeBatch::flushStaged();
  }
  // Still scheduled: the caller puts it at the back of the line so that one busy connection cannot
  // starve the others. The room this turn made is the sender's now, though less than half.
  {
    std::lock_guard<bm::Mutex> lock(mu_);
    if (waiting_senders_ > 0 && count_ < capacity_) {
      space_.notify_one();
    }
  }
  return true;
}

// ---- Executor ----

Executor::Options Executor::Options::forThisProcess(size_t workers) {
  Options o;
  o.workers = workers;
  cpu_set_t set;
  CPU_ZERO(&set);
  // More CPUs than the set can hold fail the call: that is several CPUs.
  o.cooperative = sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) == 1;
  return o;
}

Executor::Executor(Options options)
    : clock_(options.clock != nullptr ? options.clock : &systemClock()),
      manual_(options.manualTimers),
      cooperative_(options.cooperative) {
  if (!cooperative_) {
    size_t n = std::max<size_t>(options.workers, 1);
    for (size_t i = 0; i < n; i++) {
      workers_.push_back(goPlain("bm-conn-worker", [this] { workerLoop(); }));
    }
  }
  if (!manual_) {
    timer_thread_ = goPlain("bm-conn-timer", [this] { timerLoop(); });
  }
}

Executor::~Executor() {
  {
    std::lock_guard<bm::Mutex> lock(run_mu_);
    stopping_ = true;
    run_cv_.notify_all();
  }
  {
    std::lock_guard<bm::Mutex> lock(timer_mu_);
    timer_stopping_ = true;
    timer_cv_.notify_all();
  }
  for (std::jthread& t : workers_) {
    t.join();
  }
  if (timer_thread_.joinable()) {
    timer_thread_.join();
  }
  std::vector<std::shared_ptr<Mailbox>> left;
  {
    std::lock_guard<bm::Mutex> lock(timer_mu_);
    for (auto& mb : heap_) {
      mb->heap_index_ = SIZE_MAX;
    }
    left.swap(heap_);
  }
}

Executor& Executor::processWide() {
  // Never destroyed: connection tasks may outlive every capture run.
  static Executor* e = new Executor(Options::forThisProcess());
  return *e;
}

void Executor::schedule(std::shared_ptr<Mailbox> mb, bool requeue) {
  {
    std::lock_guard<bm::Mutex> lock(run_mu_);
    if (!requeue) {
      scheduled_++;
    }
    run_queue_.push_back(std::move(mb));
    noteQueuedLocked();
    if (!cooperative_) {
      // One wake-up per batch: held while the calling thread's batch lasts.
      if (idle_workers_ == 0) {
        return;  // every worker is busy and takes the queue's next mailbox by itself
      }
      if (WakeBatch::holdWake(this, &Executor::heldNotify)) {
        notify_owed_++;
        return;
      }
      stats_.workerWakeups++;
      run_cv_.notify_one();
      return;
    }
  }
  // Cooperative: the tasks run on this thread when its batch ends, at once when it has none, or
  // after the run that this thread is inside already.
  if (running_queued == this || WakeBatch::atEnd(this, &Executor::heldRun)) {
    return;
  }
  runQueued();
}

void Executor::heldNotify(void* self) {
  auto* e = static_cast<Executor*>(self);
  std::lock_guard<bm::Mutex> lock(e->run_mu_);
  const size_t owed = std::exchange(e->notify_owed_, 0);
  const size_t wake = std::min(owed, e->idle_workers_);
  e->stats_.workerWakeups += wake;
  if (wake > 1) {
    e->run_cv_.notify_all();
  } else if (wake == 1) {
    e->run_cv_.notify_one();
  }
}

void Executor::heldRun(void* self) { static_cast<Executor*>(self)->runQueued(); }

void Executor::serveHere(Mailbox& mb) {
  if (cooperative_) {
    return;  // runQueued has served it
  }
  std::shared_ptr<Mailbox> own;
  {
    std::lock_guard<bm::Mutex> lock(run_mu_);
    auto it = std::find_if(run_queue_.begin(), run_queue_.end(),
                           [&mb](const std::shared_ptr<Mailbox>& q) { return q.get() == &mb; });
    if (it == run_queue_.end()) {
      return;  // a worker is serving it (or it has nothing queued): its turn makes the room
    }
    own = std::move(*it);
    run_queue_.erase(it);
    noteQueuedLocked();
    stats_.inlineRuns++;
  }
  if (own->deliver()) {
    schedule(std::move(own), /*requeue=*/true);
  } else {
    unscheduled();
  }
}

void Executor::noteQueuedLocked() { queued_.store(run_queue_.size(), std::memory_order_relaxed); }

void Executor::unscheduled() {
  std::lock_guard<bm::Mutex> lock(run_mu_);
  scheduled_--;
  if (scheduled_ == 0) {
    idle_cv_.notify_all();
  }
}

bool Executor::runOneQueued() {
  std::shared_ptr<Mailbox> mb;
  {
    std::lock_guard<bm::Mutex> lock(run_mu_);
    if (run_queue_.empty()) {
      return false;
    }
    mb = std::move(run_queue_.front());
    run_queue_.pop_front();
    noteQueuedLocked();
    if (timer_thread_of == this) {
      stats_.timerThreadRuns++;
    } else {
      stats_.inlineRuns++;
    }
  }
  if (mb->deliver()) {
    std::lock_guard<bm::Mutex> lock(run_mu_);
    run_queue_.push_back(std::move(mb));
    noteQueuedLocked();
  } else {
    unscheduled();
  }
  return true;
}

void Executor::runQueued() {
  if (!cooperative_ || running_queued == this) {
    return;
  }
  const Executor* outer = std::exchange(running_queued, this);
  {
    WakeBatch batch;  // what the tasks send wakes its consumers once
    // The timers: one look at the clock per batch, and only when one is due by the filed times.
    timer_checks_.fetch_add(1, std::memory_order_relaxed);
    if (front_ns_.load(std::memory_order_acquire) <= steadyNs(clock_->steadyNow())) {
      fireDueTimers();
    }
    while (runOneQueued()) {
    }
  }
  running_queued = outer;
}

void Executor::waitIdle() {
  if (cooperative_) {
    runQueued();
  }
  std::unique_lock<bm::Mutex> lock(run_mu_);
  while (scheduled_ != 0 && !stopping_) {
    if (cooperative_ && !run_queue_.empty()) {
      // Queued while another thread served a mailbox (a timer run): serve it here.
      lock.unlock();
      runQueued();
      lock.lock();
      continue;
    }
    idle_cv_.wait(lock);
  }
}

Executor::Stats Executor::stats() const {
  std::lock_guard<bm::Mutex> lock(run_mu_);
  return stats_;
}

void Executor::workerLoop() {
  const int spins = chan_detail::spinRounds();
  bool served = false;
  while (true) {
    // A worker that runs out of work spins a little before it parks: at full speed the next
    // mailbox usually comes within microseconds, and a spinning worker needs no wake-up (it is not
    // counted idle, so schedule() leaves it to take the mailbox by itself).
    for (int i = 0; served && i < spins && queued_.load(std::memory_order_relaxed) == 0; ++i) {
      chan_detail::cpuRelax();
    }
    std::shared_ptr<Mailbox> mb;
    {
      std::unique_lock<bm::Mutex> lock(run_mu_);
      while (!stopping_ && run_queue_.empty()) {
        idle_workers_++;
        run_cv_.wait(lock);
        idle_workers_--;
      }
      if (stopping_) {
        return;
      }
      mb = std::move(run_queue_.front());
      run_queue_.pop_front();
      noteQueuedLocked();
      stats_.workerRuns++;
    }
    bool more = false;
    {
      WakeBatch batch;  // a mailbox's turn wakes the consumers of what it sent once
      more = mb->deliver();
    }
    served = true;
    if (more) {
      schedule(std::move(mb), /*requeue=*/true);
    } else {
      unscheduled();
    }
  }
}

size_t Executor::timersArmed() const {
  std::lock_guard<bm::Mutex> lock(timer_mu_);
  return heap_.size();
}

void Executor::noteFrontLocked() {
  front_ns_.store(heap_.empty() ? INT64_MAX : steadyNs(heap_.front()->heap_key_),
                  std::memory_order_release);
}

void Executor::setTimer(Mailbox& mb, SteadyTime deadline) {
  std::lock_guard<bm::Mutex> lock(timer_mu_);
  mb.timer_gen_++;
  mb.deadline_ = deadline;
  if (mb.heap_index_ != SIZE_MAX && !(deadline < mb.heap_key_)) {
    // Later than where it is filed (the usual re-arm): re-filed when the filed time comes.
    return;
  }
  mb.heap_key_ = deadline;
  if (mb.heap_index_ == SIZE_MAX) {
    mb.heap_index_ = heap_.size();
    heap_.push_back(mb.shared_from_this());
  }
  siftUp(mb.heap_index_);
  if (heap_.front().get() == &mb) {
    noteFrontLocked();
    if (deadline < timer_wake_at_) {
      timer_cv_.notify_one();
    }
  }
}

void Executor::clearTimer(Mailbox& mb) {
  std::shared_ptr<Mailbox> keep;  // released outside the lock
  std::lock_guard<bm::Mutex> lock(timer_mu_);
  mb.timer_gen_++;
  if (mb.heap_index_ != SIZE_MAX) {
    keep = heap_[mb.heap_index_];
    heapRemoveLocked(mb.heap_index_);
    noteFrontLocked();
  }
}

void Executor::heapSwap(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->heap_index_ = a;
  heap_[b]->heap_index_ = b;
}

void Executor::siftUp(size_t i) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!(heap_[i]->heap_key_ < heap_[p]->heap_key_)) {
      break;
    }
    heapSwap(i, p);
    i = p;
  }
}

void Executor::siftDown(size_t i) {
  size_t n = heap_.size();
  while (true) {
    size_t l = 2 * i + 1;
    size_t r = l + 1;
    size_t m = i;
    if (l < n && heap_[l]->heap_key_ < heap_[m]->heap_key_) {
      m = l;
    }
    if (r < n && heap_[r]->heap_key_ < heap_[m]->heap_key_) {
      m = r;
    }
    if (m == i) {
      return;
    }
    heapSwap(i, m);
    i = m;
  }
}

void Executor::heapRemoveLocked(size_t i) {
  size_t last = heap_.size() - 1;
  heap_[i]->heap_index_ = SIZE_MAX;
  if (i != last) {
    heap_[i] = std::move(heap_[last]);
    heap_[i]->heap_index_ = i;
    heap_.pop_back();
    siftUp(i);
    siftDown(i);
  } else {
    heap_.pop_back();
  }
}

void Executor::popDueLocked(SteadyTime now,
                            std::vector<std::pair<std::shared_ptr<Mailbox>, uint64_t>>& out) {
  while (!heap_.empty() && heap_.front()->heap_key_ <= now) {
    Mailbox& front = *heap_.front();
    if (now < front.deadline_) {
      // Re-armed for later since it was filed: file it at its real time.
      front.heap_key_ = front.deadline_;
      siftDown(0);
      continue;
    }
    std::shared_ptr<Mailbox> mb = heap_.front();
    uint64_t gen = mb->timer_gen_;
    heapRemoveLocked(0);
    out.emplace_back(std::move(mb), gen);
  }
  noteFrontLocked();
}

void Executor::fireDueTimers() {
  std::vector<std::pair<std::shared_ptr<Mailbox>, uint64_t>> due;
  {
    std::lock_guard<bm::Mutex> lock(timer_mu_);
    popDueLocked(clock_->steadyNow(), due);
  }
  for (auto& [mb, gen] : due) {
    mb->timerFired(gen);
  }
}

void Executor::timerLoop() {
  timer_thread_of = this;
  std::vector<std::pair<std::shared_ptr<Mailbox>, uint64_t>> due;
  std::unique_lock<bm::Mutex> lock(timer_mu_);
  uint64_t checks_seen = timer_checks_.load(std::memory_order_relaxed);
  while (!timer_stopping_) {
    if (heap_.empty()) {
      timer_wake_at_ = SteadyTime::max();
      timer_cv_.wait(lock);
      continue;
    }
    SteadyTime next = heap_.front()->heap_key_;
    if (cooperative_) {
      // The capture thread looks at the timers when its batches end; step in only when none has
      // come by since the timer fell due.
      next += kCooperativeGrace;
    }
    const SteadyTime now = clock_->steadyNow();
    if (now < next) {
      timer_wake_at_ = next;
      checks_seen = timer_checks_.load(std::memory_order_relaxed);
      timer_cv_.wait_until(lock, next);
      continue;
    }
    if (cooperative_ && timer_checks_.load(std::memory_order_relaxed) != checks_seen) {
      // A batch end came by during the grace; if the timer is still filed it is due only now.
      checks_seen = timer_checks_.load(std::memory_order_relaxed);
      timer_wake_at_ = now + kCooperativeGrace;
      timer_cv_.wait_until(lock, timer_wake_at_);
      continue;
    }
    popDueLocked(now, due);
    timer_wake_at_ = SteadyTime::min();  // busy: a new earliest deadline needs no wake-up
    lock.unlock();
    {
      // One wake-up of the workers for all that fell due; cooperatively, nobody else is serving
      // the queue now, so what the timers queued runs here when this batch ends.
      WakeBatch batch;
      for (auto& [mb, gen] : due) {
        mb->timerFired(gen);
      }
      due.clear();
    }
    lock.lock();
  }
}

}  // namespace bm::proto::tcp::sniffer
