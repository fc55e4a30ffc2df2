// What gperftools' profilers cost the agent: one allocation with and without the heap profiler
// recording it (it records every allocation with its stack), and a CPU-bound loop with and
// without the CPU profiler sampling it at its default 100 samples per second.
#include <benchmark/benchmark.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cstdint>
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

// About 50 us of hashing, long enough that each iteration spans few samples.
void hashWork(benchmark::State& state) {
  uint64_t h = 1469598103934665603ULL;
  for (auto _ : state) {
    for (int i = 0; i < 50000; ++i) {
      h = (h ^ static_cast<uint64_t>(i)) * 1099511628211ULL;
    }
    benchmark::DoNotOptimize(h);
  }
}

void BM_Hash(benchmark::State& state) { hashWork(state); }
BENCHMARK(BM_Hash)->MinTime(3);

void BM_HashUnderCpuProfiler(benchmark::State& state) {
  char dir[] = "/tmp/bm-prof-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string file = std::string(dir) + "/cpu.prof";
  if (ProfilerStart(file.c_str()) == 0) {
    state.SkipWithError("the CPU profiler did not start");
  } else {
    hashWork(state);
    ProfilerStop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // best effort: a temp dir
}
BENCHMARK(BM_HashUnderCpuProfiler)->MinTime(3);

}  // namespace
