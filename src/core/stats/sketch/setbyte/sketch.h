// A membership sketch for byte strings (texts of query tags): the set sketch fed with the CRC-64
// of the bytes (ECMA-182 polynomial, reflected, initial value and final XOR all ones: CRC-64/XZ).
//
// No lock: a sketch belongs to one task. Update reads the bytes once and allocates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/stats/sketch/set/sketch.h"

namespace bm::stats::sketch::setbyte {

// CRC-64/XZ of the bytes ("123456789" gives 0x995dc9bbdf1939fa). Pure; any thread.
uint64_t crc64(std::string_view bytes);

class Sketch {
 public:
  // The set sketch's Update of crc64(bytes): set::kNew, set::kPerhapsSeen or set::kSeen.
  int Update(std::string_view bytes) { return s_.Update(crc64(bytes)); }
  void Reset() { s_.Reset(); }
  std::string String() const { return s_.String(); }
  uint32_t capacity() const { return s_.capacity(); }
  uint32_t usedLower() const { return s_.usedLower(); }
  uint32_t usedUpper() const { return s_.usedUpper(); }

 private:
  friend Result<Sketch> NewSketch(int64_t size);
  explicit Sketch(set::Sketch s) : s_(std::move(s)) {}

  set::Sketch s_;
};

// A sketch for `size` texts; "NewSketch unsupported size" above 1,048,588 or below 0.
Result<Sketch> NewSketch(int64_t size);

}  // namespace bm::stats::sketch::setbyte
