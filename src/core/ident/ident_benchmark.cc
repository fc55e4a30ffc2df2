// IDFromString over inputs of one-block and two-block sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/ident/ident.h"

namespace {

void BM_IDFromString(benchmark::State& state) {
  std::string in(static_cast<size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    benchmark::DoNotOptimize(bm::ident::IDFromString(in));
  }
}
BENCHMARK(BM_IDFromString)->Arg(8)->Arg(16)->Arg(40)->Arg(100);

}  // namespace
