#include "core/stats/sketch/lastseen32/sketch.h"

#include <algorithm>

namespace bm::stats::sketch::lastseen32 {

Result<Sketch> NewSketch(int64_t size) {
  auto rows = lastseen::Rows<uint32_t>::make(size);
  if (!rows) {
    return Err(rows.error());
  }
  return Sketch(std::move(*rows));
}

bool Sketch::Update(uint64_t v, uint32_t t) {
  bool full = true;
  for (int i = 0; i < lastseen::kRows; i++) {
    uint32_t& slot = s_.slot(i, v);
    full = full && slot != 0;
    slot = t;
  }
  return full;
}

uint32_t Sketch::Lookup(uint64_t v) const {
  uint32_t m = s_.slot(0, v);
  for (int i = 1; i < lastseen::kRows && m != 0; i++) {
    m = std::min(m, s_.slot(i, v));
  }
  return m;
}

uint32_t Sketch::LookupAndUpdate(uint64_t v, uint32_t t) {
  uint32_t m = UINT32_MAX;
  for (int i = 0; i < lastseen::kRows; i++) {
    uint32_t& slot = s_.slot(i, v);
    m = std::min(m, slot);
    slot = t;
  }
  return m;
}

}  // namespace bm::stats::sketch::lastseen32
