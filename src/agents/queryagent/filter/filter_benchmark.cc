// The sample-selection chain over Redis decoder event records, with the default options:
//   Hot:    5,000 queries, each seen ten times a second (mostly "already seen this second").
//   Spread: 5,000 queries, each seen once a second (a draw and a sketch update per event).
// and the same spread load with `query-audit-pattern` or `query-whitelist-pattern` set, over
// 100-byte texts. Each reports allocations per event (should be 0).
//
// Run: build/bin/filter_benchmark
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "agents/proto/redis/redis.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/sample_chain/sample_chain.h"
#include "core/ident/ident.h"
#include "testing/alloc_counter.h"

namespace bm::queryagent::filter {
namespace {

constexpr int kQueries = 5000;
constexpr int64_t kT0 = 1700000040;

std::vector<proto::query::Ref<proto::redis::QueryEvent>> makeEvents(size_t text_len) {
  std::vector<proto::query::Ref<proto::redis::QueryEvent>> out;
  for (int i = 0; i < kQueries; i++) {
    std::string digest = fmt::format("get session:{}:?", i);
    std::string text = fmt::format("get session:{}:4c1f9a0e7b2d ", i);
    while (text.size() < text_len) {
      text += "x";
    }
    text.resize(std::max(text_len, size_t{1}));
    proto::redis::QueryEvent::Fields f;
    f.query = ident::IDFromString(digest);
    f.origin = "10.0.0.7:51522";
    f.verb = "get";
    f.text = text;
    f.digest = digest;
    f.timestamp = bm::Time::fromUnix(kT0, 0);
    auto e = proto::redis::QueryEvent::make(f);
    e->setDuration(bm::Duration{23000});
    out.push_back(std::move(e));
  }
  return out;
}

// Runs the chain; `per_second` events of the cycle share one wall-clock second.
void runChain(benchmark::State& state, const FilterChain& chain, size_t text_len, int per_second) {
  auto events = makeEvents(text_len);
  size_t i = 0;
  int64_t sec = kT0;
  int in_second = 0;
  int64_t samples = 0;
  long allocs_before = testkit::allocationCount();
  for (auto _ : state) {
    Result r = chain.Check(bm::Time::fromUnix(sec, 0), *events[i]);
    samples += r.Sample() && !r.Drop();
    benchmark::DoNotOptimize(r);
    if (++i == events.size()) {
      i = 0;
    }
    if (++in_second == per_second) {
      in_second = 0;
      sec++;
    }
  }
  long allocs = testkit::allocationCount() - allocs_before;
  state.counters["allocs_per_event"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["samples_per_event"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kAvgIterations);
}

FilterChain defaultChain() {
  auto chain = sample_chain::NewSampleChain({});
  if (!chain) {
    std::abort();
  }
  return std::move(*chain);
}

void BM_DefaultHot(benchmark::State& state) { runChain(state, defaultChain(), 24, kQueries * 10); }
BENCHMARK(BM_DefaultHot);

void BM_DefaultSpread(benchmark::State& state) { runChain(state, defaultChain(), 24, kQueries); }
BENCHMARK(BM_DefaultSpread);

void BM_AuditPatternSpread(benchmark::State& state) {
  auto audit = audit::New("secret|password|token=[0-9a-f]+");
  if (!audit) {
    state.SkipWithError(audit.error().text().c_str());
    return;
  }
  sample_chain::extraSampleFilters() = {*audit};
  runChain(state, defaultChain(), 100, kQueries);
  sample_chain::extraSampleFilters().clear();
}
BENCHMARK(BM_AuditPatternSpread);

void BM_WhitelistPatternSpread(benchmark::State& state) {
  auto pat = pattern::New("^(get|hget) session:", "");
  if (!pat) {
    state.SkipWithError(pat.error().text().c_str());
    return;
  }
  sample_chain::patternSampleFilter() = *pat;
  runChain(state, defaultChain(), 100, kQueries);
  sample_chain::patternSampleFilter() = Dummy();
}
BENCHMARK(BM_WhitelistPatternSpread);

}  // namespace
}  // namespace bm::queryagent::filter
