// The cost of one allocation with and without gperftools' heap profiler recording it (the
// profiler records every allocation with its stack).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gperftools/heap-profiler.h>

namespace {

void allocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(64);  // NOLINT(cppcoreguidelines-no-malloc): the cost measured
    benchmark::DoNotOptimize(p);
    std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
  }
}

void BM_MallocFree64(benchmark::State& state) { allocFree(state); }
BENCHMARK(BM_MallocFree64);

void BM_MallocFree64UnderHeapProfiler(benchmark::State& state) {
  char dir[] = "/tmp/bm-prof-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string prefix = std::string(dir) + "/bench";
  HeapProfilerStart(prefix.c_str());
  allocFree(state);
  HeapProfilerStop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // best effort: a temp dir
}
BENCHMARK(BM_MallocFree64UnderHeapProfiler)->Iterations(20000);

}  // namespace
