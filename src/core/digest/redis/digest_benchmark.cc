// Digest per mode over a mix of commands (typical application commands and those redis-benchmark
// sends), digest plus query identifier, and IDFromString alone. Each prints ns per command and
// allocations per command (the binary counts operator new).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/digest/redis/digest.h"
#include "core/digest/redis/flags.h"
#include "core/ident/ident.h"
#include "testing/alloc_counter.h"

namespace bm::digest::redis {
namespace {

using bm::testkit::allocationCount;

struct Cmd {
  std::string_view word;
  std::vector<std::string_view> args;
};

const std::vector<Cmd>& mix() {
  static const std::vector<Cmd> m = {
      // redis-benchmark's commands, with -r keys.
      {"PING", {}},
      {"SET", {"key:000000004217", "xxx"}},
      {"GET", {"key:000000004217"}},
      {"INCR", {"counter:000000004217"}},
      {"LPUSH", {"mylist", "xxx"}},
      {"RPUSH", {"mylist", "xxx"}},
      {"LPOP", {"mylist"}},
      {"RPOP", {"mylist"}},
      {"SADD", {"myset", "element:000000004217"}},
      {"HSET", {"myhash", "element:000000004217", "xxx"}},
      {"SPOP", {"myset"}},
      {"ZADD", {"myzset", "4217", "element:000000004217"}},
      {"LRANGE", {"mylist", "0", "99"}},
      {"MSET", {"key:000000004217", "xxx", "key:000000004218", "xxx", "key:000000004219", "xxx"}},
      // Typical application commands.
      {"SET", {"user:42:name", "Alice", "EX", "3600"}},
      {"GET", {"user:1000"}},
      {"HMSET", {"h", "f1", "v1", "f2", "v2", "f3", "v3", "f4", "v4"}},
      {"MGET", {"k1", "k2", "k3", "k4"}},
      {"ZRANGE", {"z", "0", "10", "WITHSCORES"}},
      {"SCAN", {"0", "MATCH", "user:*", "COUNT", "100"}},
      {"CONFIG", {"GET", "maxmemory"}},
      {"CLIENT", {"SETNAME", "worker7"}},
      {"GET k", {}},  // inline
      {"FOO", {"x"}},
  };
  return m;
}

void runDigest(benchmark::State& state, uint32_t flags, bool with_id) {
  const auto& cmds = mix();
  std::string digest;
  digest.reserve(256);
  uint64_t sink = 0;
  const long allocs_before = allocationCount();
  for (auto _ : state) {
    for (const Cmd& c : cmds) {
      std::string_view verb = digestWithFlags(c.word, c.args, flags, digest);
      sink += verb.size();
      if (with_id) {
        sink += ident::IDFromString(digest);
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  const double ops = static_cast<double>(state.iterations()) * static_cast<double>(cmds.size());
  state.counters["ns/op"] =
      benchmark::Counter(ops, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/op"] = static_cast<double>(allocationCount() - allocs_before) / ops;
}

void BM_DigestAggressive(benchmark::State& s) { runDigest(s, kAggressive, false); }
void BM_DigestHexTerminator(benchmark::State& s) { runDigest(s, kHexTerminator, false); }
void BM_DigestCmdOnly(benchmark::State& s) { runDigest(s, kCmdOnly, false); }
void BM_DigestAndIdAggressive(benchmark::State& s) { runDigest(s, kAggressive, true); }
void BM_DigestAndIdHexTerminator(benchmark::State& s) { runDigest(s, kHexTerminator, true); }
BENCHMARK(BM_DigestAggressive);
BENCHMARK(BM_DigestHexTerminator);
BENCHMARK(BM_DigestCmdOnly);
BENCHMARK(BM_DigestAndIdAggressive);
BENCHMARK(BM_DigestAndIdHexTerminator);

void BM_IDFromString(benchmark::State& state) {
  const std::string in(static_cast<size_t>(state.range(0)), 'k');
  uint64_t sink = 0;
  const long allocs_before = allocationCount();
  for (auto _ : state) {
    sink += ident::IDFromString(in);
    benchmark::DoNotOptimize(sink);
  }
  state.counters["allocs/op"] = static_cast<double>(allocationCount() - allocs_before) /
                                static_cast<double>(state.iterations());
}
BENCHMARK(BM_IDFromString)->Arg(8)->Arg(16)->Arg(40)->Arg(100);

}  // namespace
}  // namespace bm::digest::redis
