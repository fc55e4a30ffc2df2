// The metrics task's use of a family's stream: up to about 3000 inserts a second, one Query(0.99)
// at the emission, then Reset.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "perks/quantile/stream.h"

namespace bm::perks::quantile {
namespace {

// Durations in nanoseconds with a long tail, as query latencies are.
std::vector<double> durations() {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(1e-5, 1);
  std::vector<double> v(1 << 16);
  for (auto& d : v) {
    d = std::floor(20000.0 / std::pow(u(rng), 1.5));
  }
  return v;
}

// One Insert, amortised over the flush and compression of every 500th.
void BM_Insert(benchmark::State& state) {
  std::vector<double> v = durations();
  Stream s = NewTargeted({0.99});
  size_t k = 0;
  for (auto _ : state) {
    s.Insert(v[k++ & 0xFFFF]);
  }
  benchmark::DoNotOptimize(s.Query(0.99));
}
BENCHMARK(BM_Insert);

// Query(0.99) on a summary of range(0) values, nothing buffered.
void BM_QuerySummary(benchmark::State& state) {
  std::vector<double> v = durations();
  Stream s = NewTargeted({0.99});
  for (int64_t i = 0; i < state.range(0); i++) {
    s.Insert(v[static_cast<size_t>(i) & 0xFFFF]);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Query(0.99));
  }
}
BENCHMARK(BM_QuerySummary)->Arg(500)->Arg(3000)->Arg(100000);

// One family's second: range(0) inserts, the emission's Query(0.99) and Reset.
void BM_FamilySecond(benchmark::State& state) {
  std::vector<double> v = durations();
  Stream s = NewTargeted({0.99});
  size_t k = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); i++) {
      s.Insert(v[k++ & 0xFFFF]);
    }
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FamilySecond)->Arg(1)->Arg(10)->Arg(499)->Arg(3000);

}  // namespace
}  // namespace bm::perks::quantile
