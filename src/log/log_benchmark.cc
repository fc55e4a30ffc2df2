// The cost of a log call on the per-packet path when its level is off (one relaxed load), and of
// a written line: formatting, header and the one write(2), to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "log/log.h"

namespace bm::log {
namespace {

void BM_DebugfDisabled(benchmark::State& state) {
  SetLevel(INFO);
  uint64_t key = 0x1234;
  for (auto _ : state) {
    Debugf("conn {:016x} closed after {} segments", key, 17);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DebugfDisabled);

void BM_DebuglnDisabled(benchmark::State& state) {
  SetLevel(INFO);
  uint64_t key = 0x1234;
  for (auto _ : state) {
    Debugln("conn", key, "closed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DebuglnDisabled);

void BM_PrintfWritten(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  UseDestination(fdDestination(fd));
  SetLevel(state.range(0));
  for (auto _ : state) {
    Printf("conn {:016x} closed after {} segments", uint64_t{0x1234}, 17);
  }
  SetLevel(INFO);
  UseDestination(fdDestination(STDERR_FILENO));
  ::close(fd);
}
BENCHMARK(BM_PrintfWritten)->Arg(INFO)->Arg(SOURCE);

}  // namespace
}  // namespace bm::log
