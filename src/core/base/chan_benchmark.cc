// Items per second through the queues that carry every command: one queue with a batching
// consumer, and the three-hop pipeline producer -> fan-out -> two consumers at capacity 1024.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/chan.h"
#include "core/rtprof/rtprof.h"

namespace bm {
namespace {

constexpr size_t kCapacity = 1024;

// A shared, immutable event, as the query events are.
struct Event {
  uint64_t id;
  char payload[184];
};
using EventPtr = std::shared_ptr<const Event>;

void BM_SingleQueueBatched(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Chan<uint64_t> q(kCapacity);
    std::thread consumer([&] {
      std::vector<uint64_t> batch;
      batch.reserve(kCapacity);
      uint64_t sum = 0;
      while (true) {
        batch.clear();
        if (q.recvAll(batch, kCapacity) == 0) {
          break;
        }
        for (uint64_t v : batch) {
          sum += v;
        }
      }
      benchmark::DoNotOptimize(sum);
    });
    for (int64_t i = 0; i < n; ++i) {
      q.send(static_cast<uint64_t>(i));
    }
    q.close();
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SingleQueueBatched)->Arg(2000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleQueueOneByOne(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Chan<uint64_t> q(kCapacity);
    std::thread consumer([&] {
      uint64_t sum = 0;
      while (auto v = q.recv()) {
        sum += *v;
      }
      benchmark::DoNotOptimize(sum);
    });
    for (int64_t i = 0; i < n; ++i) {
      q.send(static_cast<uint64_t>(i));
    }
    q.close();
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SingleQueueOneByOne)->Arg(2000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two with the block profile's sampling on, as the agent's "block" profiling runs it:
// every wait that parks takes a backtrace.
void BM_SingleQueueBatchedBlockProfiled(benchmark::State& state) {
  rtprof::SetBlockProfileRate(10);
  BM_SingleQueueBatched(state);
  rtprof::SetBlockProfileRate(0);
}
BENCHMARK(BM_SingleQueueBatchedBlockProfiled)
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SingleQueueOneByOneBlockProfiled(benchmark::State& state) {
  rtprof::SetBlockProfileRate(10);
  BM_SingleQueueOneByOne(state);
  rtprof::SetBlockProfileRate(0);
}
BENCHMARK(BM_SingleQueueOneByOneBlockProfiled)
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The capture thread sends one event at a time into `in`; the fan-out hands every event to the
// metrics side (out0, waits when full) and to the sampling side (out1, drops when full); both
// consumers drain in batches. `fan_out` forwards one received batch.
template <class FanOut>
void runFanOutPipeline(benchmark::State& state, FanOut fan_out) {
  const int64_t n = state.range(0);
  // Distinct events, as the capture makes them: one shared object per command, reference counted
  // by the two consumers. (One object for every item would measure contention on its count.)
  std::vector<EventPtr> events;
  for (uint64_t i = 0; i < 8192; ++i) {
    events.push_back(std::make_shared<const Event>(Event{i, {}}));
  }
  int64_t received1 = 0;
  for (auto _ : state) {
    Chan<EventPtr> in(kCapacity);
    Chan<EventPtr> out0(kCapacity);
    Chan<EventPtr> out1(kCapacity);
    auto consume = [](Chan<EventPtr>& q) {
      std::vector<EventPtr> batch;
      batch.reserve(kCapacity);
      uint64_t sum = 0;
      int64_t count = 0;
      while (true) {
        batch.clear();
        if (q.recvAll(batch, kCapacity) == 0) {
          break;
        }
        for (const auto& e : batch) {
          sum += e->id;
        }
        count += static_cast<int64_t>(batch.size());
      }
      benchmark::DoNotOptimize(sum);
      return count;
    };
    int64_t count1 = 0;
    std::thread c0([&] { consume(out0); });
    std::thread c1([&] { count1 = consume(out1); });
    std::thread fan([&] {
      std::vector<EventPtr> batch;
      batch.reserve(kCapacity);
      while (true) {
        batch.clear();
        if (in.recvAll(batch, kCapacity) == 0) {
          break;
        }
        fan_out(batch, out0, out1);
      }
      out0.close();
      out1.close();
    });
    for (int64_t i = 0; i < n; ++i) {
      in.send(events[static_cast<size_t>(i) & 8191]);
    }
    in.close();
    fan.join();
    c0.join();
    c1.join();
    received1 += count1;
  }
  state.SetItemsProcessed(state.iterations() * n);
  // How much of the stream the sampling side kept (it drops what does not fit).
  state.counters["kept1"] = static_cast<double>(received1) /
                            static_cast<double>(std::max<int64_t>(1, state.iterations() * n));
}

// The fan-out one event at a time.
void BM_FanOutPipeline(benchmark::State& state) {
  runFanOutPipeline(state,
                    [](std::vector<EventPtr>& batch, Chan<EventPtr>& out0, Chan<EventPtr>& out1) {
                      for (auto& e : batch) {
                        out0.send(e);
                        out1.trySend(std::move(e));  // the sampling side drops when full
                      }
                    });
}
BENCHMARK(BM_FanOutPipeline)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fan-out forwards each received batch with the batch sends.
void BM_FanOutPipelineBatched(benchmark::State& state) {
  runFanOutPipeline(state, [](std::vector<EventPtr>& batch, Chan<EventPtr>& out0,
                              Chan<EventPtr>& out1) {
    out0.sendAll(batch.begin(), batch.end());  // copies: a reference for the metrics side
    out1.trySendAll(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  });
}
BENCHMARK(BM_FanOutPipelineBatched)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bm
