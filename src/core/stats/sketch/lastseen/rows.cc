#include "core/stats/sketch/lastseen/rows.h"

#include <cmath>

namespace bm::stats::sketch::lastseen {

Result<RowLengths> rowLengthsFor(int64_t size) {
  // The start is computed in floating point, as ceil(size * 10 / 7). A negative size (whose start
  // would wrap to a huge unsigned number) and one past the bitmap are refused alike, before any
  // conversion that could overflow.
  double start = std::ceil(static_cast<double>(size) * 10 / 7);
  if (size < 0 || !(start < kPrimeLimit)) {
    return Err("NewSketch unsupported size");
  }
  std::vector<uint32_t> primes = GetPrimesFrom(static_cast<uint32_t>(start), kRows);
  if (primes.size() < static_cast<size_t>(kRows)) {
    return Err("NewSketch unsupported size");
  }
  RowLengths rows{};
  for (int i = 0; i < kRows; i++) {
    rows[i] = primes[i];
  }
  return rows;
}

}  // namespace bm::stats::sketch::lastseen
