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

// A private directory for the profilers' files, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    if (::mkdtemp(path_) == nullptr) {
      path_[0] = '\0';
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (path_[0] != '\0') {
      std::filesystem::remove_all(path_, ec);  // best effort: a temp dir
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return path_[0] != '\0'; }
  std::string file(const char* name) const { return std::string(path_) + "/" + name; }

 private:
  char path_[32] = "/tmp/bm-prof-bench-XXXXXX";
};

void BM_MallocFree64(benchmark::State& state) { allocFree(state); }
BENCHMARK(BM_MallocFree64);

void BM_MallocFree64UnderHeapProfiler(benchmark::State& state) {
  ScratchDir dir;
  if (!dir.ok()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  HeapProfilerStart(dir.file("bench").c_str());
  allocFree(state);
  HeapProfilerStop();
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
  ScratchDir dir;
  if (!dir.ok() || ProfilerStart(dir.file("cpu.prof").c_str()) == 0) {
    state.SkipWithError("the CPU profiler did not start");
    return;
  }
  hashWork(state);
  ProfilerStop();
}
BENCHMARK(BM_HashUnderCpuProfiler)->MinTime(3);

}  // namespace
