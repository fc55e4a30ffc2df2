// The table every sketch is made of: 7 rows of slots with prime lengths, a value v living at slot
// v mod (length of row i) in each row i, so two values share all their slots only rarely. The
// rows for a requested size n are the 7 successive primes from ceil(n * 10 / 7); they sit in one
// anonymous memory mapping made at creation. Slot access allocates nothing.
//
// The mapping starts as the kernel's shared zero pages, so a sketch costs resident memory only for
// the pages its values have touched: a large sketch that stays idle (the tag task's, 40 MB for a
// million entries) adds a few kilobytes. clear() hands the pages back the same way.
//
// No lock: the sketch that holds the rows belongs to one task.
#pragma once

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/result.h"
#include "core/stats/sketch/lastseen/primes.h"
#include "core/text/sprint.h"

namespace bm::stats::sketch::lastseen {

inline constexpr int kRows = 7;

using RowLengths = std::array<uint32_t, kRows>;

// The row lengths for a sketch of `size` entries, or "NewSketch unsupported size" when the bitmap
// holds fewer than 7 primes from the start (sizes above 1,048,588, and negative sizes).
Result<RowLengths> rowLengthsFor(int64_t size);

// The entries a sketch with these rows is meant for: (row 0 * 7 + 9) / 10, about the size asked.
inline uint32_t capacityOf(const RowLengths& rows) { return (rows[0] * 7 + 9) / 10; }

template <class T>
class Rows {
 public:
  // Zeroed rows for `size` entries; see rowLengthsFor for the refusal.
  static Result<Rows> make(int64_t size) {
    auto lengths = rowLengthsFor(size);
    if (!lengths) {
      return Err(lengths.error());
    }
    Rows r;
    r.len_ = *lengths;
    size_t total = 0;
    for (int i = 0; i < kRows; i++) {
      r.offset_[i] = total;
      total += r.len_[i];
    }
    if (!r.map(total)) {
      return Err(fmt::format("sketch of size {}: out of memory", size));
    }
    return r;
  }

  Rows(const Rows& o) : len_(o.len_), offset_(o.offset_) {
    // A copy touches every page of its own mapping; sketches are moved, not copied, in the agent.
    if (!map(o.total_)) {
      throw std::bad_alloc();
    }
    std::memcpy(slots_, o.slots_, total_ * sizeof(T));
  }
  Rows(Rows&& o) noexcept
      : len_(o.len_),
        offset_(o.offset_),
        slots_(std::exchange(o.slots_, nullptr)),
        total_(std::exchange(o.total_, 0)) {}
  Rows& operator=(Rows o) noexcept {
    std::swap(len_, o.len_);
    std::swap(offset_, o.offset_);
    std::swap(slots_, o.slots_);
    std::swap(total_, o.total_);
    return *this;
  }
  ~Rows() { unmap(); }

  uint32_t length(int row) const { return len_[row]; }
  const RowLengths& lengths() const { return len_; }

  // The slot of value v in row `row`.
  T& slot(int row, uint64_t v) { return slots_[offset_[row] + v % len_[row]]; }
  T slot(int row, uint64_t v) const { return slots_[offset_[row] + v % len_[row]]; }

  std::span<const T> row(int i) const { return {slots_ + offset_[i], len_[i]}; }

  // Zeroes every slot by giving the pages back to the kernel: they read as zero again and are
  // resident only once written anew.
  void clear() {
    if (slots_ != nullptr && madvise(slots_, total_ * sizeof(T), MADV_DONTNEED) != 0) {
      std::fill(slots_, slots_ + total_, T{0});
    }
  }

  // One line "Modulus <length>: [<slots separated by blanks>]" per row. O(slots); allocates.
  std::string text() const {
    std::string out;
    for (int i = 0; i < kRows; i++) {
      fmt::format_to(std::back_inserter(out), "Modulus {}: {}\n", len_[i], text::Val(row(i)));
    }
    return out;
  }

 private:
  static_assert(std::is_trivially_copyable_v<T>, "slots live in raw zero pages");

  Rows() = default;

  // Maps `total` zeroed slots; false when the kernel refuses.
  bool map(size_t total) {
    void* p = mmap(nullptr, total * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) {
      return false;
    }
    slots_ = static_cast<T*>(p);
    total_ = total;
    return true;
  }
  void unmap() {
    if (slots_ != nullptr) {
      munmap(slots_, total_ * sizeof(T));
      slots_ = nullptr;
      total_ = 0;
    }
  }

  RowLengths len_{};
  std::array<size_t, kRows> offset_{};
  T* slots_ = nullptr;
  size_t total_ = 0;
};

}  // namespace bm::stats::sketch::lastseen
