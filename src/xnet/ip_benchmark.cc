// Address formatting and parsing, called once per connection by the frame decoder's texts.
#include <benchmark/benchmark.h>

#include "xnet/ip.h"

namespace {

void BM_FormatIPv4Port(benchmark::State& state) {
  bm::xnet::IP ip = bm::xnet::IP::v4(192, 168, 1, 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bm::xnet::formatIPPort(ip, 6379));
  }
}
BENCHMARK(BM_FormatIPv4Port);

void BM_FormatIPv6Port(benchmark::State& state) {
  bm::xnet::IP ip = *bm::xnet::parseIP("2001:db8::1:0:0:1");
  for (auto _ : state) {
    benchmark::DoNotOptimize(bm::xnet::formatIPPort(ip, 6379));
  }
}
BENCHMARK(BM_FormatIPv6Port);

void BM_ParseIPv6(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(bm::xnet::parseIP("fe80::1ff:fe23:4567:890a"));
  }
}
BENCHMARK(BM_ParseIPv6);

}  // namespace
