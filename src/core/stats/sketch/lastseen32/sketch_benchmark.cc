// The sample filters' per-event calls: Lookup, Update and LookupAndUpdate of a query identifier,
// at 128 (the audit filter), the default sample slots (7500) and the largest size (1,048,588).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/stats/sketch/lastseen32/sketch.h"

namespace bm::stats::sketch::lastseen32 {
namespace {

std::vector<uint64_t> ids() {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> values(1 << 16);
  for (auto& v : values) {
    v = rng();
  }
  return values;
}

void BM_Update(benchmark::State& state) {
  Sketch s = std::move(*NewSketch(state.range(0)));
  std::vector<uint64_t> values = ids();
  size_t k = 0;
  uint32_t t = 1700000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Update(values[k++ & 0xFFFF], t));
  }
}
BENCHMARK(BM_Update)->Arg(128)->Arg(7500)->Arg(1048588);

void BM_Lookup(benchmark::State& state) {
  Sketch s = std::move(*NewSketch(state.range(0)));
  std::vector<uint64_t> values = ids();
  for (size_t i = 0; i < values.size(); i += 2) {
    s.Update(values[i], 1700000000);
  }
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Lookup(values[k++ & 0xFFFF]));
  }
}
BENCHMARK(BM_Lookup)->Arg(128)->Arg(7500)->Arg(1048588);

void BM_LookupAndUpdate(benchmark::State& state) {
  Sketch s = std::move(*NewSketch(state.range(0)));
  std::vector<uint64_t> values = ids();
  size_t k = 0;
  uint32_t t = 1700000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.LookupAndUpdate(values[k++ & 0xFFFF], t));
  }
}
BENCHMARK(BM_LookupAndUpdate)->Arg(128)->Arg(7500)->Arg(1048588);

}  // namespace
}  // namespace bm::stats::sketch::lastseen32
