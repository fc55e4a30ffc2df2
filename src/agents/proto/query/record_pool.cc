#include "agents/proto/query/record_pool.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <array>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/base/mutex.h"

namespace bm::proto::query {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define BM_RECORD_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BM_RECORD_POOL_OFF 1
#endif
#endif
#if defined(BM_RECORD_POOL_OFF)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif

constexpr std::align_val_t kLineAlign{kRecordLine};

struct Slots {
  std::array<void*, kMagazineSlots> at;
};

struct Magazine {
  Slots* slots = nullptr;
  size_t n = 0;
};

// Per class: full magazines any thread may take, and spare slot arrays. Both are reserved up front,
// so that filing one never allocates (giving a block back must not fail).
struct DepotClass {
  bm::Mutex mu;
  std::vector<Slots*> full;
  std::vector<Slots*> spare;
  DepotClass() {
    full.reserve(kDepotMagazines);
    spare.reserve(kDepotMagazines);
  }
};

using Depot = std::array<DepotClass, kPooledLines + 1>;  // indexed by the class (lines)

Depot& depot() {
  static Depot* d = new Depot();  // never destroyed: threads give blocks back while others exit
  return *d;
}

void freeBlock(void* b) noexcept { ::operator delete(b, kLineAlign); }

struct ThreadCache {
  std::array<Magazine, kPooledLines + 1> take;
  std::array<Magazine, kPooledLines + 1> give;
  RecordPoolStats stats;

  ThreadCache() = default;
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache() {
    for (auto* mags : {&take, &give}) {
      for (Magazine& m : *mags) {
        for (size_t i = 0; i < m.n; ++i) {
          freeBlock(m.slots->at[i]);
        }
        delete m.slots;
      }
    }
  }
};

// The thread's cache is made on its first use and freed when the thread ends; a block given back
// after that (by another thread-local object's destructor) goes straight to the allocator.
thread_local ThreadCache* t_cache = nullptr;
thread_local bool t_ended = false;

struct CacheOwner {
  CacheOwner() = default;
  CacheOwner(const CacheOwner&) = delete;
  CacheOwner& operator=(const CacheOwner&) = delete;
  ~CacheOwner() {
    delete t_cache;
    t_cache = nullptr;
    t_ended = true;
  }
};
thread_local CacheOwner t_owner;

ThreadCache* cache() noexcept {
  if (t_cache == nullptr && !t_ended) {
    (void)&t_owner;  // registers the owner's destructor for this thread
    t_cache = new (std::nothrow) ThreadCache();
  }
  return t_cache;
}

// Whether the CPU fetches a line for writing (PREFETCHW). Without it, a prefetch would fetch the
// line shared, and writing it would still wait for the other core to give it up.
bool hasPrefetchW() {
#if defined(__x86_64__)
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  return __get_cpuid(0x80000001U, &a, &b, &c, &d) != 0 && (c & bit_PRFCHW) != 0;
#else
  return false;
#endif
}
const bool kHasPrefetchW = hasPrefetchW();

inline void fetchForWrite(const char* line) {
#if defined(__x86_64__)
  if (kHasPrefetchW) {
    __asm__ volatile("prefetchw %0" : : "m"(*line));
    return;
  }
#endif
  __builtin_prefetch(line, 1, 3);
}

inline void fetchBlock(const void* block, size_t lines) {
  for (size_t i = 0; i < lines; ++i) {
    fetchForWrite(static_cast<const char*>(block) + i * kRecordLine);
  }
}

// Blocks are fetched this many takes ahead of their use.
constexpr size_t kFetchAhead = 4;

// Fills the empty take magazine of class `lines`: with the blocks this thread gave back itself,
// else with a full magazine from the depot. False when neither has any.
bool refill(ThreadCache& c, size_t lines) noexcept {
  Magazine& t = c.take[lines];
  Magazine& g = c.give[lines];
  if (g.n > 0) {
    std::swap(t, g);
    return true;
  }
  DepotClass& d = depot()[lines];
  Slots* old = nullptr;
  {
    std::lock_guard<bm::Mutex> lock(d.mu);
    if (d.full.empty()) {
      return false;
    }
    old = t.slots;
    t.slots = d.full.back();
    d.full.pop_back();
    t.n = kMagazineSlots;
    if (old != nullptr && d.spare.size() < kDepotMagazines) {
      d.spare.push_back(old);
      old = nullptr;
    }
  }
  delete old;
  return true;
}

// Empties the full give magazine of class `lines`: into the take magazine when that is empty,
// else into the depot, else (the depot holds all it may) back to the allocator.
void flush(ThreadCache& c, size_t lines) noexcept {
  Magazine& g = c.give[lines];
  Magazine& t = c.take[lines];
  if (t.n == 0) {
    std::swap(t, g);
    return;
  }
  DepotClass& d = depot()[lines];
  {
    std::lock_guard<bm::Mutex> lock(d.mu);
    if (d.full.size() < kDepotMagazines) {
      d.full.push_back(g.slots);
      g.slots = nullptr;
      g.n = 0;
      if (!d.spare.empty()) {
        g.slots = d.spare.back();
        d.spare.pop_back();
      }
      return;
    }
  }
  for (size_t i = 0; i < g.n; ++i) {
    freeBlock(g.slots->at[i]);
  }
  g.n = 0;
}

}  // namespace

void* takeRecordBlock(size_t bytes, uint8_t& block_class) {
  const size_t lines = (bytes + kRecordLine - 1) / kRecordLine;
  ThreadCache* c = nullptr;
  if (kPooling && lines >= 1 && lines <= kPooledLines) {
    c = cache();
  }
  if (c == nullptr) {
    block_class = 0;
    return ::operator new(bytes, kLineAlign);
  }
  block_class = static_cast<uint8_t>(lines);
  Magazine& m = c->take[lines];
  if (m.n == 0) {
    if (!refill(*c, lines)) {
      // A block of the whole class, so that it can serve any size of its class later.
      return ::operator new(lines* kRecordLine, kLineAlign);
    }
    for (size_t i = 2; i <= kFetchAhead && i <= m.n; ++i) {
      fetchBlock(m.slots->at[m.n - i], lines);
    }
  }
  void* b = m.slots->at[--m.n];
  if (m.n >= kFetchAhead) {
    fetchBlock(m.slots->at[m.n - kFetchAhead], lines);
  }
  ++c->stats.reused;
  return b;
}

void giveRecordBlock(void* block, uint8_t block_class) noexcept {
  ThreadCache* c = block_class == 0 ? nullptr : cache();
  if (c == nullptr) {
    freeBlock(block);
    return;
  }
  Magazine& g = c->give[block_class];
  if (g.n == kMagazineSlots) {
    flush(*c, block_class);
  }
  if (g.slots == nullptr) {
    g.slots = new (std::nothrow) Slots();
    if (g.slots == nullptr) {
      freeBlock(block);
      return;
    }
  }
  g.slots->at[g.n++] = block;
  ++c->stats.kept;
}

RecordPoolStats threadRecordPoolStats() {
  return t_cache != nullptr ? t_cache->stats : RecordPoolStats{};
}

bool recordPoolEnabled() { return kPooling; }

}  // namespace bm::proto::query
