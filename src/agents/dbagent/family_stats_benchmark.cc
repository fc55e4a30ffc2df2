// The metrics task's per-event and per-flush costs: adding a Redis event to a family (without and
// with the quantile insert), counting a latency in the histogram, writing a Redis family's points
// into a Sample, and the heap an idle family holds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/dbagent/family_stats.h"
#include "agents/proto/redis/redis.h"

namespace bm::dbagent {
namespace {

proto::query::Ref<proto::redis::QueryEvent> redisEvent(int64_t ns) {
  proto::redis::QueryEvent::Fields f;
  f.query = 0x0123456789abcdefULL;
  f.verb = "get";
  f.text = "GET k";
  f.digest = "GET ?";
  auto e = proto::redis::QueryEvent::make(f);
  e->setDuration(bm::Duration{ns});
  return e;
}

// Per family, once the event's facts are read.
void BM_AddRedisEvent(benchmark::State& state) {
  const auto e = redisEvent(250000);
  proto::query::QueryEventFacts facts;
  e->Facts(facts);
  familyStats f;
  for (auto _ : state) {
    f.add(facts, true, false);
    benchmark::DoNotOptimize(f.Count);
  }
}
BENCHMARK(BM_AddRedisEvent);

// Per event: reading its facts in one call.
void BM_ReadEventFacts(benchmark::State& state) {
  const auto e = redisEvent(250000);
  const proto::query::QueryEvent& base = *e;
  proto::query::QueryEventFacts facts;
  for (auto _ : state) {
    base.Facts(facts);
    benchmark::DoNotOptimize(facts);
  }
}
BENCHMARK(BM_ReadEventFacts);

void BM_AddRedisEventWithQuantile(benchmark::State& state) {
  const auto e = redisEvent(250000);
  familyStats f;
  for (auto _ : state) {
    f.add(*e, true, false);
    benchmark::DoNotOptimize(f.Count);
  }
}
BENCHMARK(BM_AddRedisEventWithQuantile);

void BM_HistogramInc(benchmark::State& state) {
  histogram h = newLatencyHistogram();
  std::vector<double> xs;  // latencies over every band, from a table so the loop adds nothing
  for (double x = 0.00001; x < 2; x *= 1.7) {
    xs.push_back(x);
  }
  size_t i = 0;
  for (auto _ : state) {
    h.Inc(xs[i]);
    i = i + 1 == xs.size() ? 0 : i + 1;
  }
  benchmark::DoNotOptimize(h.bands().data());
}
BENCHMARK(BM_HistogramInc);

// 1000 Redis families of three timed events each (every one in the quantile stream), written
// into one Sample per batch.
void BM_AddSpecimensRedisFamily(benchmark::State& state) {
  constexpr size_t kFamilies = 1000;
  std::vector<familyStats> fams(kFamilies);
  std::vector<std::string> names;
  for (size_t i = 0; i < kFamilies; ++i) {
    names.push_back(fmt::format("host.queries.q.{:016x}", i * 0x9e3779b97f4a7c15ULL));
  }
  const auto e = redisEvent(250000);
  for (auto _ : state) {
    state.PauseTiming();
    for (familyStats& f : fams) {
      for (int k = 0; k < 3; ++k) {
        f.add(*e, true, false);
      }
    }
    telemetry::Sample s(1, 2);
    s.Points.reserve(3 * kFamilies);
    state.ResumeTiming();
    for (size_t i = 0; i < kFamilies; ++i) {
      addSpecimens(names[i], true, fams[i], s);
    }
    benchmark::DoNotOptimize(s.Points.size());
    state.PauseTiming();
    { telemetry::Sample gone = std::move(s); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFamilies));
}
BENCHMARK(BM_AddSpecimensRedisFamily);

// The heap held by 100,000 idle families: made, fed three events, flushed.
void BM_IdleFamilyHeap(benchmark::State& state) {
  constexpr size_t kFamilies = 100000;
  const auto e = redisEvent(250000);
  double per_family = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto fams = std::make_unique<std::vector<familyStats>>();
    fams->reserve(kFamilies);
    for (size_t i = 0; i < kFamilies; ++i) {
      fams->emplace_back();
      familyStats& f = fams->back();
      for (int k = 0; k < 3; ++k) {
        f.add(*e, true, false);
      }
      telemetry::Sample s(1, 2);
      addSpecimens("host.queries.q.0123456789abcdef", true, f, s);
    }
    const size_t after = mallinfo2().uordblks;
    per_family = static_cast<double>(after - before) / kFamilies;
    benchmark::DoNotOptimize(fams->data());
  }
  state.counters["heap_bytes_per_family"] = per_family;
  state.counters["sizeof_familyStats"] = static_cast<double>(sizeof(familyStats));
}
BENCHMARK(BM_IdleFamilyHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm::dbagent
