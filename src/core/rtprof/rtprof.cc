#include "core/rtprof/rtprof.h"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/rtprof/pprof.h"
#include "core/rtprof/stacks.h"

namespace bm::rtprof {
namespace {

// Distinct stacks one profile keeps; events of further stacks are counted apart, as one sample
// without frames.
constexpr size_t kMaxBuckets = 16384;

struct StackKey {
  std::array<uintptr_t, kMaxFrames> pcs{};
  int depth = 0;
  bool operator==(const StackKey& o) const {
    return depth == o.depth && std::memcmp(pcs.data(), o.pcs.data(),
                                           sizeof(uintptr_t) * static_cast<size_t>(depth)) == 0;
  }
};

struct StackHash {
  size_t operator()(const StackKey& k) const {
    uint64_t h = 1469598103934665603ULL;
    for (int i = 0; i < k.depth; ++i) {
      h = (h ^ k.pcs[static_cast<size_t>(i)]) * 1099511628211ULL;
    }
    return h;
  }
};

struct Totals {
  double count = 0;  // a sampled short event stands for more than one
  int64_t nanos = 0;
};

// The events of one profile by stack. Its lock is a plain std::mutex: the profiler must not
// profile itself, and nothing is called while it is held.
class Buckets {
 public:
  void add(const StackKey& key, double count, int64_t nanos) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      if (map_.size() >= kMaxBuckets) {
        overflow_.count += count;
        overflow_.nanos += nanos;
        return;
      }
      it = map_.emplace(key, Totals{}).first;
    }
    it->second.count += count;
    it->second.nanos += nanos;
  }

  // The samples, counts and delays multiplied by `scale`.
  std::vector<ProfileSample> samples(int64_t scale, bool with_delay) const {
    std::vector<ProfileSample> out;
    std::lock_guard<std::mutex> lock(mu_);
    auto put = [&](const uintptr_t* pcs, int depth, const Totals& t) {
      ProfileSample s;
      s.stack.assign(pcs, pcs + depth);
      s.values.push_back(static_cast<int64_t>(std::llround(t.count)) * scale);
      if (with_delay) {
        s.values.push_back(t.nanos * scale);
      }
      out.push_back(std::move(s));
    };
    for (const auto& [key, totals] : map_) {
      put(key.pcs.data(), key.depth, totals);
    }
    if (overflow_.count > 0) {
      put(nullptr, 0, overflow_);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<StackKey, Totals, StackHash> map_;
  Totals overflow_;
};

Buckets& blockBuckets() {
  static auto* b = new Buckets();  // never destroyed: threads may record until the process ends
  return *b;
}
Buckets& mutexBuckets() {
  static auto* b = new Buckets();
  return *b;
}
Buckets& threadBuckets() {
  static auto* b = new Buckets();
  return *b;
}

// The caller's stack without this profiler's own frames (`skip` of them).
[[gnu::noinline]] StackKey captureStack(int skip) {
  std::array<void*, kMaxFrames + 8> raw{};
  int n = ::backtrace(raw.data(), static_cast<int>(raw.size()));
  StackKey key;
  for (int i = 1 + skip; i < n && key.depth < kMaxFrames; ++i) {
    key.pcs[static_cast<size_t>(key.depth++)] =
        reinterpret_cast<uintptr_t>(raw[static_cast<size_t>(i)]);
  }
  return key;
}

// A cheap per-thread random source for the sampling decisions.
uint64_t nextRandom() {
  thread_local uint64_t state = static_cast<uint64_t>(::gettid()) * 0x9E3779B97F4A7C15ULL ^
                                static_cast<uint64_t>(detail::nowNanos());
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The block profile's sampling: an event of d ns is kept when d >= rate, else with probability
// d / rate, and then stands for rate / d events of rate ns.
[[gnu::noinline]] void sampleBlock(int64_t waited, int skip) {
  const int64_t rate = detail::block_rate.load(std::memory_order_relaxed);
  if (rate <= 0) {
    return;
  }
  if (waited <= 0) {
    waited = 1;
  }
  if (waited >= rate) {
    blockBuckets().add(captureStack(skip + 1), 1, waited);
  } else if (static_cast<int64_t>(nextRandom() % static_cast<uint64_t>(rate)) < waited) {
    blockBuckets().add(captureStack(skip + 1),
                       static_cast<double>(rate) / static_cast<double>(waited), rate);
  }
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace detail {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[gnu::noinline]] void blockEvent(int64_t start, int64_t end) {
  // Frames left out: this one and the inline blockEnd's caller stays.
  sampleBlock(end - start, 1);
}

[[gnu::noinline]] void contentionEvent(int64_t start, int64_t end) {
  sampleBlock(end - start, 1);
  const int64_t fraction = mutex_fraction.load(std::memory_order_relaxed);
  if (fraction > 0 && nextRandom() % static_cast<uint64_t>(fraction) == 0) {
    mutexBuckets().add(captureStack(1), 1, end - start > 0 ? end - start : 1);
  }
}

}  // namespace detail

namespace {
void updateWatched() {
  detail::contention_watched.store((detail::block_rate.load(std::memory_order_relaxed) |
                                    detail::mutex_fraction.load(std::memory_order_relaxed)) != 0,
                                   std::memory_order_relaxed);
}
}  // namespace

void SetBlockProfileRate(int64_t rate) {
  detail::block_rate.store(rate < 0 ? 0 : rate, std::memory_order_relaxed);
  updateWatched();
}

int64_t blockProfileRate() { return detail::block_rate.load(std::memory_order_relaxed); }

int64_t SetMutexProfileFraction(int64_t fraction) {
  const int64_t previous =
      detail::mutex_fraction.exchange(fraction < 0 ? 0 : fraction, std::memory_order_relaxed);
  updateWatched();
  return previous;
}

[[gnu::noinline]] void noteThreadCreate() { threadBuckets().add(captureStack(1), 1, 0); }

std::optional<std::string> WriteProfile(std::string_view name) {
  ProfileData p;
  p.time_nanos = wallNanos();
  if (name == "block" || name == "mutex") {
    p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
    p.period_type = {"contentions", "count"};
    int64_t scale = 1;
    if (name == "mutex") {
      // Counts and delays stand for all acquisitions, as the fraction in force says.
      scale = detail::mutex_fraction.load(std::memory_order_relaxed);
      if (scale <= 0) {
        scale = 1;
      }
      p.period = scale;
    }
    p.samples = (name == "block" ? blockBuckets() : mutexBuckets()).samples(scale, true);
  } else if (name == "threadcreate") {
    p.sample_types = {{"threadcreate", "count"}};
    p.period_type = {"threadcreate", "count"};
    p.samples = threadBuckets().samples(1, false);
  } else if (name == "goroutine") {
    p.sample_types = {{"goroutine", "count"}};
    p.period_type = {"goroutine", "count"};
    p.samples = threadStacks();
  } else {
    return std::nullopt;
  }
  return encodeProfile(p);
}

}  // namespace bm::rtprof
