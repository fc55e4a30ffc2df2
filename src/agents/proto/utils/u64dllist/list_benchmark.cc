// The per-segment operations of the connection table's use order: MoveToBack on every segment,
// PushBack/Remove as connections come and go, ForceBack when the table is full.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "agents/proto/utils/u64dllist/list.h"

namespace bm::proto::utils::u64dllist {
namespace {

List filled(IdxType cap) {
  List l = std::move(*New(cap));
  for (IdxType i = 0; i < cap; i++) {
    l.PushBack(i);
  }
  return l;
}

// Random nodes of a full list, as segments of many connections interleave.
void BM_MoveToBack(benchmark::State& state) {
  auto cap = static_cast<IdxType>(state.range(0));
  List l = filled(cap);
  std::mt19937 rng(1);
  std::vector<IdxType> picks(4096);
  for (auto& p : picks) {
    p = rng() % cap;
  }
  size_t k = 0;
  for (auto _ : state) {
    l.MoveToBack(picks[k++ & 4095]);
  }
  benchmark::DoNotOptimize(l.Front());
}
BENCHMARK(BM_MoveToBack)->Arg(16)->Arg(4096)->Arg(1 << 20);

// The same connection again and again: the back, a no-op.
void BM_MoveToBackOfBack(benchmark::State& state) {
  List l = filled(1024);
  for (auto _ : state) {
    l.MoveToBack(l.Back());
  }
  benchmark::DoNotOptimize(l.Front());
}
BENCHMARK(BM_MoveToBackOfBack);

void BM_RemovePushBack(benchmark::State& state) {
  auto cap = static_cast<IdxType>(state.range(0));
  List l = filled(cap);
  std::mt19937 rng(2);
  std::vector<IdxType> picks(4096);
  for (auto& p : picks) {
    p = rng() % cap;
  }
  size_t k = 0;
  for (auto _ : state) {
    IdxType i = picks[k++ & 4095];
    ElemType v = l.Remove(i);
    benchmark::DoNotOptimize(l.PushBack(v));  // reuses slot i
  }
}
BENCHMARK(BM_RemovePushBack)->Arg(4096)->Arg(1 << 20);

void BM_ForceBackFull(benchmark::State& state) {
  List l = filled(4096);
  ElemType v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.ForceBack(v++));
  }
}
BENCHMARK(BM_ForceBackFull);

}  // namespace
}  // namespace bm::proto::utils::u64dllist
