// The tag path's costs: the resident memory that a started, idle tag task adds (its seen sketch
// of a million entries is 40 MB of address space), a tag offered to the task, and the metrics
// task's per-tag work in the tag-rate detector.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/dbagent/tags.h"
#include "agents/queryagent/tagrate/tagrate.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"

namespace bm::dbagent {
namespace {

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

class NullReporter final : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>&) override {}
};

// A tag task that ticks a few times and sees only tags it does not take, as in this agent.
void BM_IdleTagTaskResident(benchmark::State& state) {
  for (auto _ : state) {
    polytick::ManualTickClock clock;
    auto ticker = polytick::New(kSecond, kSecond, clock);
    clock.waitIdle();
    auto sub = ticker->Subscribe("ProcessTags");
    Chan<QueryTag> tags(4096);
    Chan<telemetry::Sample> stats(400);
    NullReporter reporter;
    TagTaskSettings settings;
    settings.maxTagSlots = state.range(0);
    settings.clock = &clock;
    SetDeniedTagNames({"uuid"});

    const long before = rssKib();
    std::thread task([&] {
      ProcessTags(tags, sub->C(), nullptr, reporter, "du-derur-uvadu", &stats, settings);
    });
    (void)tags.send({1, "uuid", "x"});
    while (tags.size() != 0) {
      std::this_thread::yield();
    }
    for (int i = 0; i < 5; i++) {
      clock.advance(kSecond);
      clock.waitIdle();
    }
    const long after = rssKib();
    tags.close();
    task.join();
    ticker->Stop();
    state.counters["rss_kib_added"] = static_cast<double>(after - before);
  }
}
BENCHMARK(BM_IdleTagTaskResident)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The tag task's work per new tag, taken in batches as the metrics task offers them.
void BM_OfferNewTags(benchmark::State& state) {
  polytick::ManualTickClock clock;
  auto ticker = polytick::New(kSecond, kSecond, clock);
  clock.waitIdle();
  auto sub = ticker->Subscribe("ProcessTags");
  Chan<QueryTag> tags(4096);
  NullReporter reporter;
  TagTaskSettings settings;
  settings.clock = &clock;
  SetDeniedTagNames({});
  std::thread task(
      [&] { ProcessTags(tags, sub->C(), nullptr, reporter, "du-derur-uvadu", nullptr, settings); });
  std::vector<QueryTag> batch;
  uint64_t q = 1;
  for (auto _ : state) {
    batch.clear();
    for (int i = 0; i < 64; i++) {
      batch.push_back({q++, "app", "checkout"});
    }
    (void)tags.sendAll(std::make_move_iterator(batch.begin()),
                       std::make_move_iterator(batch.end()));
  }
  while (tags.size() != 0) {
    std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * 64);
  tags.close();
  task.join();
  ticker->Stop();
}
BENCHMARK(BM_OfferNewTags);

// The metrics task's per-tag call: mostly repeats of known values, one new value in 16.
void BM_AddTag(benchmark::State& state) {
  ManualClock clock;
  auto d = queryagent::tagrate::NewDetector(7500, 60, 10, clock);
  std::vector<std::string> values;
  for (int i = 0; i < 4096; i++) {
    values.push_back("value" + std::to_string(i));
  }
  size_t i = 0;
  ts::Ts now = 1600000000;
  for (auto _ : state) {
    const std::string& v = values[(i % 16 == 0) ? (i / 16) % values.size() : i % 15];
    d.AddTag("app", v, now + static_cast<ts::Ts>(i / 100000));
    i++;
  }
  benchmark::DoNotOptimize(d.RealRate());
}
BENCHMARK(BM_AddTag);

}  // namespace
}  // namespace bm::dbagent
