#include "agents/queries/digest_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/proto/utils/u64lru/lru.h"
#include "core/base/chan.h"
#include "core/base/mutex.h"
#include "core/base/task.h"
#include "core/text/sprint.h"
#include "log/log.h"

namespace bm::queries {

namespace u64lru = proto::utils::u64lru;

namespace {

constexpr size_t kFirstBatch = 64;
constexpr size_t kFullRunsToGrow = 3;
// How many identifiers the debug line of a batch names.
constexpr size_t kIdsLogged = 6;
constexpr int64_t kMaxSize = std::numeric_limits<uint32_t>::max();

}  // namespace

struct DigestQueue::State {
  State(ApiClient* api, int obfuscation_level, size_t queue_size, u64lru::Lru lru,
        std::function<void()> quit, CheckinFunc checkin_fn)
      : apiClient(api),
        obfuscation(obfuscation_level),
        queueSize(queue_size),
        digestChan(queue_size),
        dict(std::move(lru)),
        quitFunc(std::move(quit)),
        checkin(std::move(checkin_fn)) {}

  ApiClient* apiClient;
  int obfuscation;
  size_t queueSize;
  Chan<Query> digestChan;
  mutable bm::Mutex dictMux;
  u64lru::Lru dict;  // guarded by dictMux
  std::function<void()> quitFunc;
  CheckinFunc checkin;

  // Records queued and not yet sent or given up: in digestChan or with the sender.
  std::atomic<size_t> unsent{0};

  // The sender's progress, for WaitSender and WaitTicksHandled.
  mutable bm::Mutex progress_mu;
  mutable bm::CondVar progress_cv;
  uint64_t ticks_handled = 0;  // guarded by progress_mu
  bool ended = false;          // guarded by progress_mu

  void report(std::string_view status) const {
    if (checkin) {
      checkin(kSenderTask, status);
    } else {
      (void)checkin::Update(std::string(kSenderTask), status, "");  // the effective status
    }
  }
  void tickHandled() {
    {
      std::lock_guard<bm::Mutex> lock(progress_mu);
      ticks_handled++;
    }
    progress_cv.notify_all();
  }
  void senderEnded() {
    {
      std::lock_guard<bm::Mutex> lock(progress_mu);
      ended = true;
    }
    progress_cv.notify_all();
  }
};

namespace {

using State = DigestQueue::State;

// Sends one list; answers success. An empty list succeeds without a call.
bool flushQueries(const State& s, std::span<const Query> list) {
  if (list.empty()) {
    return true;
  }
  std::vector<Query> copy(list.begin(), list.end());
  if (log::Enabled(log::DEBUG)) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < copy.size() && i < kIdsLogged; i++) {
      ids.push_back(fmt::format("{:016x}", copy[i].Id));
    }
    if (copy.size() > kIdsLogged) {
      ids.push_back(fmt::format("...({} more)", copy.size() - kIdsLogged));
    }
    log::Debugf("-> QueryAPI: {}", text::ValueText(ids));
  }
  api_client::CallResult r = s.apiClient->BulkCreate(copy);
  if (!r.status) {
    log::Warnf("error sending {} digests to the API: {}", copy.size(), r.status.error());
    return false;
  }
  log::Debugf("Sent {} Digests to the API without error", copy.size());
  return true;
}

// The sender task: one batch at most per tick. `pending` comes with room for queueSize records.
void sendDigestsToAPI(const std::shared_ptr<State>& s,
                      const std::shared_ptr<polytick::Subscriber>& subscription,
                      polytick::TickQueue& ticks, std::vector<Query> pending) {
  (void)subscription;  // held so that `ticks` stays valid
  s->report("Started");
  size_t batch = kFirstBatch;
  size_t full_runs = 0;
  while (ticks.recv()) {
    bool closed = false;
    while (pending.size() < s->queueSize) {
      std::optional<Query> q = s->digestChan.tryRecv();
      if (!q) {
        closed = s->digestChan.drained();
        break;
      }
      if (s->obfuscation > 1) {
        q->Digest.clear();
      }
      pending.push_back(std::move(*q));
    }
    if (closed) {
      // The final send: nothing is left to wait for, so its outcome changes nothing.
      (void)flushQueries(*s, pending);
      s->unsent.fetch_sub(pending.size(), std::memory_order_release);
      pending.clear();
      break;
    }
    if (!pending.empty()) {
      size_t k = std::min(batch, pending.size());
      if (flushQueries(*s, std::span<const Query>(pending.data(), k))) {
        s->report("OK");
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(k));
        s->unsent.fetch_sub(k, std::memory_order_release);
        if (k == batch) {
          full_runs++;
          if (full_runs >= kFullRunsToGrow && pending.size() > batch) {
            batch *= 2;
            full_runs = 0;
          }
        } else {
          full_runs = 0;
        }
      } else {
        s->report("Error");
        if (batch > 1) {
          batch /= 2;
        }
        if (pending.size() > s->queueSize / 2) {
          // Give the backlog up; its digests are offered again when next seen.
          std::lock_guard<bm::Mutex> lock(s->dictMux);
          for (const Query& q : pending) {
            (void)s->dict.Evict(q.Id);  // an id may have been pushed out of the set already
          }
          s->unsent.fetch_sub(pending.size(), std::memory_order_release);
          pending.clear();
        }
        full_runs = 0;
      }
    }
    s->tickHandled();
  }
  if (s->quitFunc) {
    s->quitFunc();
  }
  s->report("Exited");
  s->senderEnded();
}

Status checkSize(const char* what, int64_t v) {
  if (v < 1 || v > kMaxSize) {
    return Err(fmt::format("{} {} out of range (allowed 1 to {})", what, v, kMaxSize));
  }
  return {};
}

}  // namespace

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, ts::Ts created, std::string_view type,
                                          std::string_view digest,
                                          const std::optional<Tags>& tags) {
  if (id == 0 || digest.empty()) {
    return QueueStatus::kKnown;
  }
  State& s = *state_;
  std::lock_guard<bm::Mutex> lock(s.dictMux);
  if (s.dict.Touch(id)) {
    return QueueStatus::kKnown;
  }
  // Pushed only once the record is queued, so a full queue leaves the set as it was.
  if (!s.digestChan.trySend(Query{id, created, std::string(type), std::string(digest), tags})) {
    return QueueStatus::kFull;
  }
  (void)s.dict.Push(id);  // new or evicting the oldest: both mean the id is now known
  s.unsent.fetch_add(1, std::memory_order_relaxed);
  return QueueStatus::kQueued;
}

QueueStatus QueueQueryDigest(DigestQueue* q, uint64_t id, ts::Ts created, std::string_view type,
                             std::string_view digest, const std::optional<Tags>& tags) {
  if (q == nullptr) {
    return QueueStatus::kKnown;
  }
  return q->QueueQueryDigest(id, created, type, digest, tags);
}

void DigestQueue::Close() { state_->digestChan.close(); }

bool DigestQueue::AllSent() const { return state_->unsent.load(std::memory_order_acquire) == 0; }

std::string DigestQueue::String() const {
  const State& s = *state_;
  std::lock_guard<bm::Mutex> lock(s.dictMux);
  return fmt::format("queue[{}]:{} lru[{}]:{{{}}}", s.queueSize, s.digestChan.size(),
                     s.dict.Capacity(), s.dict.String());
}

bool DigestQueue::WaitSender(SteadyTime deadline) const {
  std::unique_lock<bm::Mutex> lock(state_->progress_mu);
  return state_->progress_cv.wait_until(lock, deadline, [&] { return state_->ended; });
}

uint64_t DigestQueue::TicksHandled() const {
  std::lock_guard<bm::Mutex> lock(state_->progress_mu);
  return state_->ticks_handled;
}

bool DigestQueue::WaitTicksHandled(uint64_t n, SteadyTime deadline) const {
  std::unique_lock<bm::Mutex> lock(state_->progress_mu);
  return state_->progress_cv.wait_until(
      lock, deadline, [&] { return state_->ended || state_->ticks_handled >= n; });
}

Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int64_t queueSize, int64_t lruCapacity,
                                                    int obfuscation, ApiClient* api,
                                                    std::shared_ptr<polytick::Subscriber> ticks,
                                                    std::function<void()> quitFunc,
                                                    CheckinFunc checkin) {
  if (Status st = checkSize("digest queue size", queueSize); !st) {
    return Err(st.error());
  }
  if (Status st = checkSize("known-digest capacity", lruCapacity); !st) {
    return Err(st.error());
  }
  if (api == nullptr) {
    return Err("digest queue without an API client");
  }
  if (ticks == nullptr) {
    return Err("digest queue without a tick subscription");
  }
  auto lru = u64lru::New(static_cast<uint32_t>(lruCapacity));
  if (!lru) {
    return Err(lru.error());
  }
  std::shared_ptr<State> state;
  std::vector<Query> pending;
  try {
    state = std::make_shared<State>(api, obfuscation, static_cast<size_t>(queueSize),
                                    std::move(*lru), std::move(quitFunc), std::move(checkin));
    pending.reserve(static_cast<size_t>(queueSize));
  } catch (const std::bad_alloc&) {
    return Err(fmt::format("digest queue size {}: out of memory", queueSize));
  }
  // Started here, on the caller's thread, so that no tick after this call is missed.
  polytick::TickQueue* c = &ticks->C();
  std::jthread sender =
      goPlain("DigestQueue", [state, sub = std::move(ticks), c, p = std::move(pending)]() mutable {
        sendDigestsToAPI(state, sub, *c, std::move(p));
      });
  // The sender owns its share of the state and the subscription and ends with the ticks.
  sender.detach();
  return std::make_shared<DigestQueue>(std::move(state));
}

}  // namespace bm::queries
