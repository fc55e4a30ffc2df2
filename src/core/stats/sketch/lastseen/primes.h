// Prime numbers for the row lengths of the sketches, from a bitmap of the odd numbers below
// 1,498,112 (bit k of word w stands for 128 * w + 2 * k + 1), filled by a sieve on first use.
// Any thread: the bitmap is built once under the static initialisation guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bm::stats::sketch::lastseen {

// Every number below this is covered by the bitmap.
inline constexpr uint32_t kPrimeLimit = 1498112;
inline constexpr size_t kPrimeWords = kPrimeLimit / 128;  // 11,704

// The n smallest primes that are at least start, ascending; fewer when the bitmap runs out, none
// when n is not above 0. Allocates the answer.
std::vector<uint32_t> GetPrimesFrom(uint32_t start, int n);

// Whether v (below kPrimeLimit) is prime by the bitmap; false from kPrimeLimit on.
bool isPrime(uint32_t v);

}  // namespace bm::stats::sketch::lastseen
