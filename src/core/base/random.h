// The process-wide pseudo-random source: one 64-bit Mersenne Twister behind a mutex, seeded once
// at start-up with the time in nanoseconds. For choices that need no secrecy (jitter, sampling
// draws); identifiers come from the kernel's secure source instead (core/uuid).
//
// Any thread may draw; each draw holds the mutex for one step of the engine. Components that own
// a generator of their own keep it; tests seed this one to get a fixed sequence.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

#include "core/base/mutex.h"

namespace bm {

class RandomSource {
 public:
  explicit RandomSource(uint64_t seed = std::mt19937_64::default_seed) : engine_(seed) {}
  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;

  // Restarts the sequence from `seed`.
  void Seed(uint64_t seed);

  // Uniform over every 64-bit value.
  uint64_t Uint64();
  // Uniform in [0, 1).
  double Float64();
  // Uniform in [0, n); 0 when n is not above 0.
  int64_t Int63n(int64_t n);

 private:
  bm::Mutex mu_;
  std::mt19937_64 engine_;
};

// The one source of the process. Never destroyed.
RandomSource& processRandom();

}  // namespace bm
