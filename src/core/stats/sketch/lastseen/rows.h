// The table every sketch is made of: 7 rows of slots with prime lengths, a value v living at slot
// v mod (length of row i) in each row i, so two values share all their slots only rarely. The
// rows for a requested size n are the 7 successive primes from ceil(n * 10 / 7); they sit in one
// allocation made at creation. Slot access allocates nothing.
//
// No lock: the sketch that holds the rows belongs to one task.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <vector>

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
    try {
      r.slots_.assign(total, T{0});
    } catch (const std::bad_alloc&) {
      return Err(fmt::format("sketch of size {}: out of memory", size));
    }
    return r;
  }

  uint32_t length(int row) const { return len_[row]; }
  const RowLengths& lengths() const { return len_; }

  // The slot of value v in row `row`.
  T& slot(int row, uint64_t v) { return slots_[offset_[row] + v % len_[row]]; }
  T slot(int row, uint64_t v) const { return slots_[offset_[row] + v % len_[row]]; }

  std::span<const T> row(int i) const { return {slots_.data() + offset_[i], len_[i]}; }

  void clear() { std::fill(slots_.begin(), slots_.end(), T{0}); }

  // One line "Modulus <length>: [<slots separated by blanks>]" per row. O(slots); allocates.
  std::string text() const {
    std::string out;
    for (int i = 0; i < kRows; i++) {
      fmt::format_to(std::back_inserter(out), "Modulus {}: {}\n", len_[i], text::Val(row(i)));
    }
    return out;
  }

 private:
  Rows() = default;

  RowLengths len_{};
  std::array<size_t, kRows> offset_{};
  std::vector<T> slots_;
};

}  // namespace bm::stats::sketch::lastseen
