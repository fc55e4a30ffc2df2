#include "core/base/random.h"

#include "core/base/mutex.h"

namespace bm {

void RandomSource::Seed(uint64_t seed) {
  std::lock_guard<bm::Mutex> lock(mu_);
  engine_.seed(seed);
}

uint64_t RandomSource::Uint64() {
  std::lock_guard<bm::Mutex> lock(mu_);
  return engine_();
}

double RandomSource::Float64() {
  // The top 53 bits as the fraction: every result is exact and below 1.
  return static_cast<double>(Uint64() >> 11) * 0x1.0p-53;
}

int64_t RandomSource::Int63n(int64_t n) {
  if (n <= 0) {
    return 0;
  }
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard<bm::Mutex> lock(mu_);
  return dist(engine_);
}

RandomSource& processRandom() {
  static RandomSource* source = new RandomSource();
  return *source;
}

}  // namespace bm
