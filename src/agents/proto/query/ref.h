// Ref<T>: an intrusive reference-counted pointer for immutable records shared between tasks (a
// query event is read by the metrics task and the sample-selection task at once). The count lives
// in the record, so a record and its texts can share one allocation (makeRefWithTail).
//
// Copying or dropping a Ref is thread-safe; the record itself must not change once it is shared.
// Record blocks come from the record pool (record_pool.h), which recycles them between threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agents/proto/query/record_pool.h"

namespace bm::proto::query {

class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  // References held now; a hint only while other threads hold some.
  uint32_t refCount() const { return refs_.load(std::memory_order_acquire) & kCountMask; }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  template <class T>
  friend class Ref;

  // The word holds the count in its low bits and the block's pool class in its top byte (a
  // record's fixed part has no room for another field). A record is held by a few queues and
  // tasks at a time, never by anywhere near 2^24 references.
  static constexpr uint32_t kCountMask = (uint32_t{1} << 24) - 1;
  static constexpr int kClassShift = 24;

  void retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const noexcept {
    const uint32_t was = refs_.fetch_sub(1, std::memory_order_acq_rel);
    if ((was & kCountMask) == 1) {
      // Records come from makeRef or makeRefWithTail; the block starts at the most-derived
      // object.
      void* block = const_cast<void*>(dynamic_cast<const void*>(this));
      this->~RefCounted();
      giveRecordBlock(block, static_cast<uint8_t>(was >> kClassShift));
    }
  }
  // Once, by the maker, before the record is shared.
  void setBlockClass(uint8_t block_class) const noexcept {
    refs_.store(1 | (uint32_t{block_class} << kClassShift), std::memory_order_relaxed);
  }

  mutable std::atomic<uint32_t> refs_{1};
};

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  // Never throws: a Chan then takes a run of copies in one batch send (see chan.h).
  Ref(const Ref& o) noexcept : p_(o.p_) { retainPtr(); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> Ref(const Ref<U>& o)
  noexcept : p_(o.get()) {  // NOLINT(google-explicit-constructor)
    retainPtr();
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> Ref(Ref<U>&& o)
  noexcept : p_(o.detach()) {}  // NOLINT(google-explicit-constructor)
  ~Ref() { reset(); }

  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Takes over the one reference a freshly made record starts with; the record lies in a block
  // of the record pool's class block_class.
  static Ref adopt(T* p, uint8_t block_class) {
    static_cast<const RefCounted*>(p)->setBlockClass(block_class);
    Ref r;
    r.p_ = p;
    return r;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) {
      static_cast<const RefCounted*>(p_)->release();
      p_ = nullptr;
    }
  }
  // Gives up the pointer without dropping its reference.
  T* detach() { return std::exchange(p_, nullptr); }

  friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }

 private:
  void retainPtr() noexcept {
    if (p_ != nullptr) {
      static_cast<const RefCounted*>(p_)->retain();
    }
  }

  T* p_ = nullptr;
};

// A new T in one block of its own. Records start on a cache-line boundary (kRecordLine): a reader
// then finds the fields it needs in as few lines as the record's layout allows, and no two records
// share a line.
template <class T, class... Args>
Ref<T> makeRef(Args&&... args) {
  static_assert(alignof(T) <= kRecordLine);
  uint8_t block_class = 0;
  void* block = takeRecordBlock(sizeof(T), block_class);
  try {
    return Ref<T>::adopt(new (block) T(std::forward<Args>(args)...), block_class);
  } catch (...) {
    giveRecordBlock(block, block_class);
    throw;
  }
}

// A new T with `tail` bytes right behind it in the same allocation (on a cache-line boundary); T's
// constructor receives a span over those bytes as its first argument (for its texts: see
// packTexts).
template <class T, class... Args>
Ref<T> makeRefWithTail(size_t tail, Args&&... args) {
  static_assert(alignof(T) <= kRecordLine);
  uint8_t block_class = 0;
  void* block = takeRecordBlock(sizeof(T) + tail, block_class);
  try {
    std::span<char> bytes(static_cast<char*>(block) + sizeof(T), tail);
    return Ref<T>::adopt(new (block) T(bytes, std::forward<Args>(args)...), block_class);
  } catch (...) {
    giveRecordBlock(block, block_class);
    throw;
  }
}

// The bytes packTexts needs for these texts.
template <size_t N>
constexpr size_t packedSize(const std::array<std::string_view, N>& texts) {
  size_t n = 0;
  for (std::string_view t : texts) {
    n += t.size();
  }
  return n;
}

// The n bytes (Word <= n <= 2 * sizeof(Word)) as two word moves that overlap in the middle.
template <class Word>
inline void copyTwoWords(char* to, const char* from, size_t n) {
  Word a = 0;
  Word b = 0;
  std::memcpy(&a, from, sizeof(Word));
  std::memcpy(&b, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &a, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &b, sizeof(Word));
}

// Copies n bytes from `from` to `to` (not overlapping). The texts of a record are mostly a few
// bytes long: these are copied inline, with overlapping word-sized moves, and longer ones by
// memcpy.
inline void copyText(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    copyTwoWords<uint64_t>(to, from, n);
  } else if (n >= 4) {
    copyTwoWords<uint32_t>(to, from, n);
  } else {
    for (size_t i = 0; i < n; ++i) {
      to[i] = from[i];
    }
  }
}

// Copies the texts one after another into `tail` (at least packedSize bytes) and answers views
// of the copies, in the same order.
template <size_t N>
std::array<std::string_view, N> packTexts(std::span<char> tail,
                                          const std::array<std::string_view, N>& texts) {
  std::array<std::string_view, N> out{};
  size_t at = 0;
  for (size_t i = 0; i < N; ++i) {
    copyText(tail.data() + at, texts[i].data(), texts[i].size());
    out[i] = std::string_view(tail.data() + at, texts[i].size());
    at += texts[i].size();
  }
  return out;
}

}  // namespace bm::proto::query
