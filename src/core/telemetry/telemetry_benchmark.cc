// The point map on the metrics task's road: building a sample of N points (names moved in, as the
// producers do) and flattening it into observations.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace bm::telemetry {
namespace {

std::vector<std::string> names(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(fmt::format("host.queries.q.{:016x}.time_us", i * 0x9e3779b97f4a7c15ULL));
  }
  return out;
}

void BM_PointMapSet(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<std::string> base = names(n);
  const char types[] = {'c', 'd', 'g', 't'};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> batch = base;
    state.ResumeTiming();
    PointMap m;
    for (size_t i = 0; i < n; ++i) {
      m.set(std::move(batch[i]), static_cast<double>(i), types[i & 3]);
    }
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    {
      PointMap gone = std::move(m);  // freeing is the receiver's cost, not the producer's
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_PointMapSet)->Arg(1000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_GetObservations(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Sample s(1, 2);
  for (std::string& name : names(n)) {
    s.Points.set(std::move(name), 1, 'c');
  }
  std::vector<Observation> obs;
  for (auto _ : state) {
    GetObservations(s, obs);
    benchmark::DoNotOptimize(obs.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_GetObservations)->Arg(1000)->Arg(20000)->Arg(100000);

}  // namespace
}  // namespace bm::telemetry
