// The metrics task's costs at scale: the flush of 20,000 live digest families, the work per event
// over warmed families (time and allocations), the resident memory of 20,000 families, and the
// road producer -> fan-out -> metrics task with a stand-in for the sample selection.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/metrics.h"
#include "agents/proto/query/fake_query_event.h"
#include "agents/queryagent/fanout.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "testing/alloc_counter.h"

namespace bm::dbagent {
namespace {

using proto::query::FakeQueryEvent;
using proto::query::QueryEventPtr;
using telemetry::Sample;

constexpr int kFamilies = 20000;
const char* const kVerbs[] = {"get", "set", "hget", "incr", "lpush", "expire"};

long rssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}

// Redis-like events over `ids` query ids, durations spread over the bands.
std::vector<QueryEventPtr> makeEvents(size_t n, uint64_t ids) {
  std::vector<QueryEventPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    auto e = proto::query::makeRef<FakeQueryEvent>();
    e->queryId = 0x9e3779b97f4a7c15ULL * (i % ids + 1);
    e->verb = kVerbs[i % 6];
    e->duration = Duration(2000 + static_cast<int64_t>((i * 7919) % 2000000));
    out.push_back(e);
  }
  return out;
}

// One metrics task on hand-stepped tickers, fed directly.
struct Task {
  explicit Task() {
    TimingThreshold() = -1;
    DatabaseKind() = "redis";
    settings.hostId = 1;
    settings.disableDbMetrics = settings.disableUserMetrics = settings.disableCallerMetrics = true;
    settings.clock = &gate;
    settings.status = &status;
    flush = polytick::New(kSecond, kSecond, clock);
    minute = polytick::New(-kSecond, 3600 * kSecond, clock);
    clock.waitIdle(2);
    fsub = flush->Subscribe("SampleMetrics");
    msub = minute->Subscribe("minute");
    auto& f = fsub->C();
    auto& m = msub->C();
    thread = std::thread(
        [&] { SampleMetrics(events, stats, f, m, {}, nullptr, nullptr, nullptr, settings); });
  }
  ~Task() {
    fsub->Unsubscribe();
    thread.join();
    flush->Stop();
    minute->Stop();
  }
  void feed(const std::vector<QueryEventPtr>& evs) {
    (void)events.sendAll(evs.begin(), evs.end());
    while (events.size() != 0) {
      std::this_thread::yield();
    }
  }
  Sample tickAndTake() {
    gate.advance(kSecond);
    clock.advance(kSecond);
    clock.waitIdle(2);
    return *stats.recv();
  }

  polytick::ManualTickClock clock;
  ManualClock gate;
  dbstatus::Status status{gate};
  MetricsSettings settings;
  Chan<QueryEventPtr> events{1024};
  Chan<Sample> stats{400};
  std::shared_ptr<polytick::Ticker> flush, minute;
  std::shared_ptr<polytick::Subscriber> fsub, msub;
  std::thread thread;
};

// The flush of 20,000 live families: the time from the tick to the sample on `stats` (the events
// of each second are fed before the timer starts).
void BM_FlushLiveFamilies(benchmark::State& state) {
  Task t;
  const auto evs = makeEvents(kFamilies, kFamilies);
  t.feed(evs);
  (void)t.tickAndTake();  // first flush: name storage sized
  size_t points = 0, nameBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    t.feed(evs);
    state.ResumeTiming();
    Sample s = t.tickAndTake();
    state.PauseTiming();
    points = s.Points.size();
    nameBytes = 0;
    for (const auto& p : s.Points) {
      nameBytes += p.Name.size();
    }
    state.ResumeTiming();
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["name_bytes"] = static_cast<double>(nameBytes);
}
BENCHMARK(BM_FlushLiveFamilies)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Events over warmed families, no flush in the window: time and allocations per event.
void BM_EventsOverWarmFamilies(benchmark::State& state) {
  Task t;
  const auto evs = makeEvents(1 << 16, kFamilies);
  t.feed(evs);  // every family made
  const long allocs0 = testkit::allocationCount();
  for (auto _ : state) {
    t.feed(evs);
  }
  const long allocs = testkit::allocationCount() - allocs0;
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(evs.size());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / n;
  // A new family and one flush, apart.
  const long a1 = testkit::allocationCount();
  t.feed(makeEvents(1, 1));  // id of the first family: known; what follows is new
  const long a2 = testkit::allocationCount();
  auto fresh = proto::query::makeRef<FakeQueryEvent>();
  fresh->queryId = 0xfeedULL;
  fresh->verb = "get";
  fresh->duration = Duration(5000);
  const std::vector<QueryEventPtr> one{fresh};
  const long a3 = testkit::allocationCount();
  t.feed(one);
  const long a4 = testkit::allocationCount();
  (void)t.tickAndTake();
  const long a5 = testkit::allocationCount();
  state.counters["allocs_known_event_with_its_record"] = static_cast<double>(a2 - a1);
  state.counters["allocs_new_family"] = static_cast<double>(a4 - a3);
  state.counters["allocs_flush"] = static_cast<double>(a5 - a4);
}
BENCHMARK(BM_EventsOverWarmFamilies)->UseRealTime();

// The resident memory that 20,000 live families add (events made beforehand, not counted).
void BM_ResidentOfLiveFamilies(benchmark::State& state) {
  for (auto _ : state) {
    const auto evs = makeEvents(kFamilies * 4, kFamilies);
    const long before = rssKib();
    {
      Task t;
      t.feed(evs);
      (void)t.tickAndTake();
      t.feed(evs);
      state.counters["rss_kib_added"] = static_cast<double>(rssKib() - before);
    }
  }
}
BENCHMARK(BM_ResidentOfLiveFamilies)->Iterations(1)->Unit(benchmark::kMillisecond);

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Producer (one event at a time) -> fan-out -> metrics task, and a stand-in for the sample
// selection on the dropping output; real tickers; stats drained. Args: the stand-in's busy work
// per event in ns (0: it only takes the events), and the producer's offered rate in thousands of
// events a second (0: as fast as it can).
void BM_MetricsRoad(benchmark::State& state) {
  TimingThreshold() = -1;
  DatabaseKind() = "redis";
  const auto evs = makeEvents(1 << 20, kFamilies);
  const int64_t workNs = state.range(0);
  const int64_t rateK = state.range(1);
  const Duration gap = rateK > 0 ? Duration(1000000 / rateK) : Duration(0);
  for (auto _ : state) {
    Chan<QueryEventPtr> in(1024);
    auto fan = queryagent::FanOut(in, 1024, 1, 1);
    auto flush = polytick::New(kSecond, kSecond);
    auto minute = polytick::New(-kSecond, 60 * kSecond);
    auto fsub = flush->Subscribe("SampleMetrics");
    auto msub = minute->Subscribe("minute");
    Chan<Sample> stats(400);
    dbstatus::Status status;
    MetricsSettings settings;
    settings.disableDbMetrics = settings.disableUserMetrics = settings.disableCallerMetrics = true;
    settings.status = &status;
    std::atomic<uint64_t> selected{0};
    std::thread metrics([&] {
      pin(1);
      SampleMetrics(*fan.outputs[0], stats, fsub->C(), msub->C(), {}, nullptr, nullptr, nullptr,
                    settings);
    });
    std::thread selection([&] {
      pin(3);
      std::vector<QueryEventPtr> got;
      while (fan.outputs[1]->recvAll(got) != 0) {
        for (size_t i = 0; i < got.size(); i++) {
          const auto until = SteadyClock::now() + Duration(workNs);
          while (workNs > 0 && SteadyClock::now() < until) {
          }
        }
        selected += got.size();
        got.clear();
      }
    });
    std::thread drain([&] {
      while (stats.recv()) {
      }
    });
    pin(0);
    const auto start = SteadyClock::now();
    Duration longest{0};
    const size_t rounds = rateK > 0 ? 2 : 8;
    auto next = start;
    for (size_t r = 0; r < rounds; r++) {
      for (const auto& e : evs) {
        if (rateK > 0) {
          next += gap;
          while (SteadyClock::now() < next) {
          }
        }
        const auto t0 = SteadyClock::now();
        (void)in.send(e);
        const auto waited = SteadyClock::now() - t0;
        if (waited > longest) {
          longest = std::chrono::duration_cast<Duration>(waited);
        }
      }
    }
    in.close();
    metrics.join();
    selection.join();
    fsub->Unsubscribe();
    msub->Unsubscribe();
    stats.close();
    drain.join();
    fan.task.join();
    flush->Stop();
    minute->Stop();
    const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const double n = static_cast<double>(rounds * evs.size());
    state.counters["events_per_s"] = n / secs;
    state.counters["output1_lost_share"] = 1 - static_cast<double>(selected) / n;
    state.counters["producer_longest_wait_us"] = static_cast<double>(longest.count()) / 1000.0;
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < 8; c++) {
      CPU_SET(c, &all);
    }
    (void)pthread_setaffinity_np(pthread_self(), sizeof(all), &all);
  }
}
BENCHMARK(BM_MetricsRoad)
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({100, 500})
    ->Args({100, 1000})
    ->Args({100, 2000})
    ->Args({100, 3000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm::dbagent
