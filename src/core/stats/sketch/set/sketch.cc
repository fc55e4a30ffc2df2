#include "core/stats/sketch/set/sketch.h"

namespace bm::stats::sketch::set {

Result<Sketch> NewSketch(int64_t size) {
  auto rows = lastseen::Rows<uint32_t>::make(size);
  if (!rows) {
    return Err(rows.error());
  }
  return Sketch(std::move(*rows));
}

int Sketch::Update(uint64_t v) {
  uint32_t m = markOf(v);
  int state = kPerhapsSeen;
  for (int i = 0; i < lastseen::kRows; i++) {
    uint32_t& slot = s_.slot(i, v);
    if (state != kNew) {
      if (slot == 0) {
        state = kNew;
      } else if (slot == m) {
        state = kSeen;
      }
    }
    slot = m;
  }
  if (state == kNew) {
    used_lower_++;
    used_upper_++;
  } else if (state == kPerhapsSeen) {
    used_upper_++;
  }
  return state;
}

void Sketch::Reset() {
  s_.clear();
  used_lower_ = 0;
  used_upper_ = 0;
}

}  // namespace bm::stats::sketch::set
