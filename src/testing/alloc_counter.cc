// Replaces the global allocation functions of a test or benchmark binary to count them. Kept in a
// unit of its own so that the compiler never inlines them into the code that calls new and delete.
#include "testing/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_news{0};
std::atomic<long> g_deletes{0};
}  // namespace

void* operator new(size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  if (p != nullptr) {
    g_deletes.fetch_add(1, std::memory_order_relaxed);
  }
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

// The over-aligned forms (query event records are allocated on a cache-line boundary).
void* operator new(size_t n, std::align_val_t align) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<size_t>(align);
  const size_t rounded = ((n == 0 ? 1 : n) + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }

void operator delete(void* p, size_t, std::align_val_t) noexcept { operator delete(p); }

namespace bm::testkit {

long allocationCount() { return g_news.load(std::memory_order_relaxed); }
long freeCount() { return g_deletes.load(std::memory_order_relaxed); }

}  // namespace bm::testkit
