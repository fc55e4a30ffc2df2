// A membership sketch for 64-bit hashes (query identifiers, CRC-64 values of texts): 7 prime
// rows of 32-bit marks. Update answers whether a value is certainly new, perhaps seen (every slot
// taken by other marks) or seen, and remembers it.
//
// No lock: a sketch belongs to one task. Memory is fixed at NewSketch (about 1.43 * size slots
// per row, 4 bytes each); Update touches 7 slots and allocates nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/result.h"
#include "core/stats/sketch/lastseen/rows.h"

namespace bm::stats::sketch::set {

// Update's answers.
inline constexpr int kNew = 0;          // some row had an empty slot
inline constexpr int kPerhapsSeen = 1;  // every slot held another mark
inline constexpr int kSeen = 2;         // no empty slot, and some row held the value's mark

// The 32-bit mark stored for v: its low 32 bits; when those are 0, its high 32 bits when v is at
// least 2^32, else 0x89A50209. Never 0, which marks an empty slot.
inline uint32_t markOf(uint64_t v) {
  auto low = static_cast<uint32_t>(v);
  if (low != 0) {
    return low;
  }
  return v >> 32 != 0 ? static_cast<uint32_t>(v >> 32) : 0x89A50209u;
}

class Sketch {
 public:
  // Remembers v; answers kNew, kPerhapsSeen or kSeen as the slots stood before. kNew adds one to
  // usedLower and usedUpper, kPerhapsSeen to usedUpper (both wrap at 2^32).
  int Update(uint64_t v);
  // Zeroes every slot and both counters.
  void Reset();
  // One line "Modulus <length>: [<slots>]" per row. O(slots); allocates.
  std::string String() const { return s_.text(); }

  // The number of values the sketch is sized for, (row 0 * 7 + 9) / 10.
  uint32_t capacity() const { return capacity_; }
  // Values answered new: a lower bound on the distinct values stored.
  uint32_t usedLower() const { return used_lower_; }
  // Values answered new or perhaps seen: an upper bound.
  uint32_t usedUpper() const { return used_upper_; }

 private:
  friend Result<Sketch> NewSketch(int64_t size);
  explicit Sketch(lastseen::Rows<uint32_t> s)
      : s_(std::move(s)), capacity_(lastseen::capacityOf(s_.lengths())) {}

  lastseen::Rows<uint32_t> s_;
  uint32_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

// A sketch for `size` values; "NewSketch unsupported size" above 1,048,588 or below 0.
Result<Sketch> NewSketch(int64_t size);

}  // namespace bm::stats::sketch::set
