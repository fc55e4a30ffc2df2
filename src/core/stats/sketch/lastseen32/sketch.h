// A last-seen sketch: for each 64-bit hash (a query identifier) the second, or any other nonzero
// 32-bit time unit, at which it was last recorded, in 7 prime rows of 32-bit times. A lookup
// answers the smallest of the value's 7 slots, so a value is never reported as seen later than
// it was; other values that share all its slots can only make it look seen when it was not.
// The sample filters keep one each.
//
// No lock: a sketch belongs to one task. Memory is fixed at NewSketch; every call touches 7 slots
// and allocates nothing (String excepted).
#pragma once

#include <cstdint>
#include <string>

#include "core/base/result.h"
#include "core/stats/sketch/lastseen/rows.h"

namespace bm::stats::sketch::lastseen32 {

class Sketch {
 public:
  // Stores t in all 7 slots of v; true when every one was already nonzero.
  bool Update(uint64_t v, uint32_t t);
  // The smallest of v's slots (unsigned); 0 when any is empty, as for a value never stored.
  uint32_t Lookup(uint64_t v) const;
  // Lookup, then Update with t.
  uint32_t LookupAndUpdate(uint64_t v, uint32_t t);
  void Reset() { s_.clear(); }
  // One line "Modulus <length>: [<slots>]" per row. O(slots); allocates.
  std::string String() const { return s_.text(); }

 private:
  friend Result<Sketch> NewSketch(int64_t size);
  explicit Sketch(lastseen::Rows<uint32_t> s) : s_(std::move(s)) {}

  lastseen::Rows<uint32_t> s_;
};

// A sketch for `size` values; "NewSketch unsupported size" above 1,048,588 or below 0.
Result<Sketch> NewSketch(int64_t size);

}  // namespace bm::stats::sketch::lastseen32
