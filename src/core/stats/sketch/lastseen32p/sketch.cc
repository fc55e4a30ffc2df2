#include "core/stats/sketch/lastseen32p/sketch.h"

#include <algorithm>

namespace bm::stats::sketch::lastseen32p {

Result<Sketch> NewSketch(int64_t size) {
  auto rows = lastseen::Rows<uint64_t>::make(size);
  if (!rows) {
    return Err(rows.error());
  }
  return Sketch(std::move(*rows));
}

LastSeen Sketch::LookupAndUpdate(uint64_t v, uint32_t t) {
  uint32_t stamp = 0;
  if (first_value_ == 0) {
    stamp = t == 0 ? 1 : t;
    first_value_ = stamp;
  } else {
    stamp = std::max(t, last_value_);
  }
  last_value_ = stamp;

  auto low = static_cast<uint32_t>(v);
  uint64_t stored = (uint64_t{stamp} << 32) | low;
  int state = kPerhapsSeen;
  uint32_t result = UINT32_MAX;
  for (int i = 0; i < lastseen::kRows; i++) {
    uint64_t& slot = s_.slot(i, v);
    uint64_t old = slot;
    if (state != kNew) {
      if (old == 0) {
        state = kNew;
        result = 0;
      } else if (state == kPerhapsSeen) {
        auto old_stamp = static_cast<uint32_t>(old >> 32);
        if (static_cast<uint32_t>(old) == low) {
          state = kSeen;
          result = old_stamp;
        } else {
          result = std::min(result, old_stamp);
        }
      }
    }
    slot = stored;
  }
  if (state == kNew) {
    used_lower_++;
    used_upper_++;
  } else if (state == kPerhapsSeen) {
    used_upper_++;
  }
  return LastSeen{result, state};
}

void Sketch::Reset() {
  s_.clear();
  used_lower_ = 0;
  used_upper_ = 0;
  first_value_ = 0;
  last_value_ = 0;
}

}  // namespace bm::stats::sketch::lastseen32p
