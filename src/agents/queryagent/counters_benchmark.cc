// Throughput of the sample and digest counter: codes sent one at a time (the worst case) and in
// runs of sendAll as the sample-selection task sends them, and the counter's own work per code.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "agents/queryagent/counters.h"

namespace bm::queryagent {
namespace {

using dbagent::SampleDigestState;

class NoTicks : public polytick::TickQueue {
 public:
  void end() { close(); }
};

// Mostly "samples_dropped", with a new digest now and then, as a query stream gives them.
SampleDigestState codeAt(size_t i) {
  return i % 16 == 0 ? SampleDigestState::digests_sent : SampleDigestState::samples_dropped;
}

// The counter on its own thread; the benchmark thread is the sample-selection task.
void runCounter(benchmark::State& state, size_t run) {
  Chan<dbagent::SampleDigestCodes> dropped(4096);
  Chan<telemetry::Sample> stats(16);
  NoTicks ticks;
  CounterSettings settings;
  std::thread counter([&] {
    TrackSamplesDigests(nullptr, dropped, ticks, stats, settings, systemClock(), std::nullopt);
  });
  std::vector<dbagent::SampleDigestCodes> codes(run);
  for (size_t i = 0; i < run; ++i) {
    codes[i] = codeAt(i);
  }
  for (auto _ : state) {
    if (run == 1) {
      benchmark::DoNotOptimize(dropped.send(codes[0]));
    } else {
      benchmark::DoNotOptimize(dropped.sendAll(codes.begin(), codes.end()));
    }
  }
  dropped.close();
  counter.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * run));
}

void BM_TrackSamplesDigestsOneAtATime(benchmark::State& state) { runCounter(state, 1); }
BENCHMARK(BM_TrackSamplesDigestsOneAtATime)->UseRealTime();

void BM_TrackSamplesDigestsSendAll(benchmark::State& state) {
  runCounter(state, static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_TrackSamplesDigestsSendAll)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();

// The counter's own work on one core: batches already queued, taken and counted on this thread.
void BM_TrackSamplesDigestsOwnWork(benchmark::State& state) {
  const size_t batch = 4096;
  std::vector<dbagent::SampleDigestCodes> codes(batch);
  for (size_t i = 0; i < batch; ++i) {
    codes[i] = codeAt(i);
  }
  for (auto _ : state) {
    state.PauseTiming();
    Chan<dbagent::SampleDigestCodes> dropped(batch);
    Chan<telemetry::Sample> stats(16);
    NoTicks ticks;
    CounterSettings settings;
    (void)dropped.sendAll(codes.begin(), codes.end());
    dropped.close();
    state.ResumeTiming();
    TrackSamplesDigests(nullptr, dropped, ticks, stats, settings, systemClock(), std::nullopt);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_TrackSamplesDigestsOwnWork);

}  // namespace
}  // namespace bm::queryagent
