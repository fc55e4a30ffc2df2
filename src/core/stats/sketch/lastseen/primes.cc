#include "core/stats/sketch/lastseen/primes.h"

#include <array>

namespace bm::stats::sketch::lastseen {
namespace {

using Bitmap = std::array<uint64_t, kPrimeWords>;

constexpr void clearOdd(Bitmap& b, uint32_t v) {
  uint32_t k = v / 2;
  b[k / 64] &= ~(uint64_t{1} << (k % 64));
}

constexpr bool testOdd(const Bitmap& b, uint32_t v) {
  uint32_t k = v / 2;
  return ((b[k / 64] >> (k % 64)) & 1) != 0;
}

// A sieve over the odd numbers only: about a millisecond, once, on first use.
Bitmap makeBitmap() {
  Bitmap b{};
  for (auto& w : b) {
    w = ~uint64_t{0};
  }
  clearOdd(b, 1);
  for (uint32_t p = 3; p * p < kPrimeLimit; p += 2) {
    if (!testOdd(b, p)) {
      continue;
    }
    for (uint32_t m = p * p; m < kPrimeLimit; m += 2 * p) {
      clearOdd(b, m);
    }
  }
  return b;
}

const Bitmap& bitmap() {
  static const Bitmap b = makeBitmap();
  return b;
}

}  // namespace

bool isPrime(uint32_t v) {
  if (v >= kPrimeLimit) {
    return false;
  }
  if (v % 2 == 0) {
    return v == 2;
  }
  return testOdd(bitmap(), v);
}

std::vector<uint32_t> GetPrimesFrom(uint32_t start, int n) {
  std::vector<uint32_t> out;
  if (n <= 0) {
    return out;
  }
  out.reserve(static_cast<size_t>(n));
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  if (start % 2 == 0) {
    start++;  // start is at most 2^32 - 2 here, so no wrap
  }
  const Bitmap& bits = bitmap();
  for (uint32_t v = start; v < kPrimeLimit && out.size() < static_cast<size_t>(n); v += 2) {
    if (testOdd(bits, v)) {
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace bm::stats::sketch::lastseen
