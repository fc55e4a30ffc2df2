// Update of the membership sketch at the sizes in use: 128, the default sample slots (7500), the
// tag texts' default (1,000,000) and the largest (1,048,588). The big ones miss the cache on
// every row, as random query identifiers do.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/stats/sketch/set/sketch.h"

namespace bm::stats::sketch::set {
namespace {

void BM_Update(benchmark::State& state) {
  Sketch s = std::move(*NewSketch(state.range(0)));
  std::mt19937_64 rng(1);
  std::vector<uint64_t> values(1 << 16);
  for (auto& v : values) {
    v = rng();
  }
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Update(values[k++ & 0xFFFF]));
  }
}
BENCHMARK(BM_Update)->Arg(128)->Arg(7500)->Arg(1000000)->Arg(1048588);

}  // namespace
}  // namespace bm::stats::sketch::set
