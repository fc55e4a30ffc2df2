// A last-seen sketch that also checks the value: each slot pairs a stamp (the high 32 bits) with
// the low 32 bits of the value that wrote it, so a lookup tells a value seen before (and when)
// from a slot taken by another value. The tag-rate detector keeps one over CRC-64 keys of tags.
// Stamps never go backwards: a time below the latest one is stored as the latest one.
//
// No lock: a sketch belongs to one task. Memory is fixed at NewSketch (8 bytes a slot); every call
// touches 7 slots and allocates nothing (String excepted).
#pragma once

#include <cstdint>
#include <string>

#include "core/base/result.h"
#include "core/stats/sketch/lastseen/rows.h"

namespace bm::stats::sketch::lastseen32p {

// The states of LookupAndUpdate.
inline constexpr int kNew = 0;          // some row had an empty slot
inline constexpr int kPerhapsSeen = 1;  // every slot held another value
inline constexpr int kSeen = 2;         // no empty slot, and some row held the value

struct LastSeen {
  // kSeen: the stamp of the first row that held the value; kPerhapsSeen: the oldest stamp among
  // the other values; kNew: 0.
  uint32_t last;
  int state;
};

class Sketch {
 public:
  // Looks v up and stores it with the stamp for t in all 7 slots. The first call's stamp is t (1
  // when t is 0); later ones the larger of t and the previous stamp. Counters as for the set
  // sketch: kNew adds one to usedLower and usedUpper, kPerhapsSeen to usedUpper.
  LastSeen LookupAndUpdate(uint64_t v, uint32_t t);
  // Zeroes every slot, the counters, firstValue and lastValue.
  void Reset();
  // One line "Modulus <length>: [<slots>]" per row, slots as 64-bit numbers. Allocates.
  std::string String() const { return s_.text(); }

  uint32_t capacity() const { return capacity_; }
  uint32_t usedLower() const { return used_lower_; }
  uint32_t usedUpper() const { return used_upper_; }
  // The first stamp since creation or Reset (0 before any call), and the latest.
  uint32_t firstValue() const { return first_value_; }
  uint32_t lastValue() const { return last_value_; }

 private:
  friend Result<Sketch> NewSketch(int64_t size);
  explicit Sketch(lastseen::Rows<uint64_t> s)
      : s_(std::move(s)), capacity_(lastseen::capacityOf(s_.lengths())) {}

  lastseen::Rows<uint64_t> s_;
  uint32_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
  uint32_t first_value_ = 0;
  uint32_t last_value_ = 0;
};

// A sketch for `size` values; "NewSketch unsupported size" above 1,048,588 or below 0.
Result<Sketch> NewSketch(int64_t size);

}  // namespace bm::stats::sketch::lastseen32p
