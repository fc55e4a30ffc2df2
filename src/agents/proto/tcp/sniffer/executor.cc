#include "agents/proto/tcp/sniffer/executor.h"

#include <algorithm>
#include <utility>

#include "core/base/task.h"

namespace bm::proto::tcp::sniffer {

namespace {
// Events a worker delivers from one mailbox before it serves the next one in line.
constexpr int kBatch = 32;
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
    std::unique_lock<std::mutex> lock(mu_);
    while (!closed_ && count_ == capacity_) {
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
    std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

size_t Mailbox::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

void Mailbox::armTimer(Duration d) { executor_.setTimer(*this, executor_.clock().steadyNow() + d); }

void Mailbox::cancelTimer() {
  executor_.clearTimer(*this);
  std::lock_guard<std::mutex> lock(mu_);
  timer_due_ = false;
}

void Mailbox::timerFired(uint64_t gen) {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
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

void Mailbox::run() {
  for (int i = 0; i < kBatch; i++) {
    Item item;
    bool timer = false;
    std::shared_ptr<MailboxTarget> target;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || (count_ == 0 && !timer_due_)) {
        scheduled_ = false;
        break;
      }
      if (count_ > 0) {
        item = std::move(ring_[head_]);
        head_ = (head_ + 1) % capacity_;
        count_--;
        if (waiting_senders_ > 0) {
          space_.notify_one();
        }
      } else {
        timer_due_ = false;
        uint64_t gen = due_gen_;
        {
          std::lock_guard<std::mutex> tl(executor_.timer_mu_);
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
    if (i + 1 == kBatch) {
      // Still scheduled: go to the back of the line so that one busy connection cannot starve
      // the others.
      executor_.schedule(shared_from_this(), /*requeue=*/true);
      return;
    }
  }
  executor_.unscheduled();
}

// ---- Executor ----

Executor::Executor(Options options)
    : clock_(options.clock != nullptr ? options.clock : &systemClock()),
      manual_(options.manualTimers) {
  size_t n = std::max<size_t>(options.workers, 1);
  for (size_t i = 0; i < n; i++) {
    workers_.push_back(goPlain("bm-conn-worker", [this] { workerLoop(); }));
  }
  if (!manual_) {
    timer_thread_ = goPlain("bm-conn-timer", [this] { timerLoop(); });
  }
}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    stopping_ = true;
    run_cv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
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
    std::lock_guard<std::mutex> lock(timer_mu_);
    for (auto& mb : heap_) {
      mb->heap_index_ = SIZE_MAX;
    }
    left.swap(heap_);
  }
}

Executor& Executor::processWide() {
  // Never destroyed: connection tasks may outlive every capture run.
  static Executor* e = new Executor(Options{});
  return *e;
}

void Executor::schedule(std::shared_ptr<Mailbox> mb, bool requeue) {
  std::lock_guard<std::mutex> lock(run_mu_);
  if (!requeue) {
    scheduled_++;
  }
  run_queue_.push_back(std::move(mb));
  run_cv_.notify_one();
}

void Executor::unscheduled() {
  std::lock_guard<std::mutex> lock(run_mu_);
  scheduled_--;
  if (scheduled_ == 0) {
    idle_cv_.notify_all();
  }
}

void Executor::waitIdle() {
  std::unique_lock<std::mutex> lock(run_mu_);
  idle_cv_.wait(lock, [this] { return scheduled_ == 0 || stopping_; });
}

void Executor::workerLoop() {
  while (true) {
    std::shared_ptr<Mailbox> mb;
    {
      std::unique_lock<std::mutex> lock(run_mu_);
      run_cv_.wait(lock, [this] { return stopping_ || !run_queue_.empty(); });
      if (stopping_) {
        return;
      }
      mb = std::move(run_queue_.front());
      run_queue_.pop_front();
    }
    mb->run();
  }
}

size_t Executor::timersArmed() const {
  std::lock_guard<std::mutex> lock(timer_mu_);
  return heap_.size();
}

void Executor::setTimer(Mailbox& mb, SteadyTime deadline) {
  std::lock_guard<std::mutex> lock(timer_mu_);
  mb.timer_gen_++;
  mb.deadline_ = deadline;
  if (mb.heap_index_ == SIZE_MAX) {
    mb.heap_index_ = heap_.size();
    heap_.push_back(mb.shared_from_this());
    siftUp(mb.heap_index_);
  } else {
    size_t i = mb.heap_index_;
    siftUp(i);
    siftDown(mb.heap_index_);
  }
  if (heap_.front().get() == &mb) {
    timer_cv_.notify_one();
  }
}

void Executor::clearTimer(Mailbox& mb) {
  std::shared_ptr<Mailbox> keep;  // released outside the lock
  std::lock_guard<std::mutex> lock(timer_mu_);
  mb.timer_gen_++;
  if (mb.heap_index_ != SIZE_MAX) {
    keep = heap_[mb.heap_index_];
    heapRemoveLocked(mb.heap_index_);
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
    if (!(heap_[i]->deadline_ < heap_[p]->deadline_)) {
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
    if (l < n && heap_[l]->deadline_ < heap_[m]->deadline_) {
      m = l;
    }
    if (r < n && heap_[r]->deadline_ < heap_[m]->deadline_) {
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
  while (!heap_.empty() && heap_.front()->deadline_ <= now) {
    std::shared_ptr<Mailbox> mb = heap_.front();
    uint64_t gen = mb->timer_gen_;
    heapRemoveLocked(0);
    out.emplace_back(std::move(mb), gen);
  }
}

void Executor::fireDueTimers() {
  std::vector<std::pair<std::shared_ptr<Mailbox>, uint64_t>> due;
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    popDueLocked(clock_->steadyNow(), due);
  }
  for (auto& [mb, gen] : due) {
    mb->timerFired(gen);
  }
}

void Executor::timerLoop() {
  std::vector<std::pair<std::shared_ptr<Mailbox>, uint64_t>> due;
  std::unique_lock<std::mutex> lock(timer_mu_);
  while (!timer_stopping_) {
    if (heap_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    SteadyTime next = heap_.front()->deadline_;
    if (clock_->steadyNow() < next) {
      timer_cv_.wait_until(lock, next);
      continue;
    }
    popDueLocked(clock_->steadyNow(), due);
    lock.unlock();
    for (auto& [mb, gen] : due) {
      mb->timerFired(gen);
    }
    due.clear();
    lock.lock();
  }
}

}  // namespace bm::proto::tcp::sniffer
