#include "core/stats/sketch/setbyte/sketch.h"

#include <array>

namespace bm::stats::sketch::setbyte {
namespace {

constexpr uint64_t kPolyReflected = 0xC96C5795D7870F42ull;

constexpr std::array<uint64_t, 256> makeTable() {
  std::array<uint64_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint64_t c = i;
    for (int k = 0; k < 8; k++) {
      c = (c & 1) != 0 ? (c >> 1) ^ kPolyReflected : c >> 1;
    }
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint64_t, 256> kTable = makeTable();

}  // namespace

uint64_t crc64(std::string_view bytes) {
  uint64_t crc = ~uint64_t{0};
  for (char ch : bytes) {
    crc = kTable[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

Result<Sketch> NewSketch(int64_t size) {
  auto s = set::NewSketch(size);
  if (!s) {
    return Err(s.error());
  }
  return Sketch(std::move(*s));
}

}  // namespace bm::stats::sketch::setbyte
