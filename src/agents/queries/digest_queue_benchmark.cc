// The digest queue's offer, which runs for every query event: a known identifier (the steady
// case) and a new one (record made, queued, LRU push with eviction), and the sender's tick that
// drains a full queue and sends one batch.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/queries/digest_queue.h"
#include "agents/queries/fake_api_client.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "testing/alloc_counter.h"

namespace bm::queries {
namespace {

constexpr int64_t kSlots = 20000;
const std::string kDigest = "HGETALL ?";

void noCheckin(std::string_view, std::string_view) {}

// A queue on a ticker whose clock moves only when told.
struct Bench {
  explicit Bench(int64_t queue_size) : ticker(polytick::New(kSecond, kSecond, clock)) {
    clock.waitIdle();
    sub = ticker->Subscribe("DigestQueue");
    auto made = NewDigestQueue(queue_size, kSlots, 0, &api, sub, nullptr, noCheckin);
    if (made) {
      q = *made;
    }
  }
  ~Bench() {
    sub->Unsubscribe();
    q->Close();
    (void)q->WaitSender(SteadyClock::now() + 30 * kSecond);  // a benchmark has no failure path
  }
  void tick() {
    clock.advance(kSecond);
    clock.waitIdle();
    (void)q->WaitTicksHandled(++ticks, SteadyClock::now() + 30 * kSecond);
  }

  polytick::ManualTickClock clock{Time::fromUnix(1600000000, 0)};
  FakeApiClient api;
  std::shared_ptr<polytick::Ticker> ticker;
  std::shared_ptr<polytick::Subscriber> sub;
  std::shared_ptr<DigestQueue> q;
  uint64_t ticks = 0;
};

void BM_OfferKnown(benchmark::State& state) {
  Bench b(kSlots);
  for (uint64_t id = 1; id <= kSlots; id++) {
    (void)b.q->QueueQueryDigest(id, 0, "", kDigest);
  }
  uint64_t id = 1;
  long allocs = testkit::allocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.q->QueueQueryDigest(id, 0, "", kDigest));
    id = id % kSlots + 1;
  }
  allocs = testkit::allocationCount() - allocs;
  state.counters["allocs/offer"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OfferKnown);

// Every offer is new and pushes the oldest identifier out of the full set. The queue is made
// large enough for a run and made again (untimed) when it fills.
void BM_OfferNew(benchmark::State& state) {
  constexpr int64_t kRun = 1 << 16;
  auto b = std::make_unique<Bench>(kRun);
  uint64_t id = 1;
  auto fill = [&] {
    for (int64_t i = 0; i < kSlots; i++) {
      (void)b->q->QueueQueryDigest(id++, 0, "", kDigest);
    }
  };
  fill();
  int64_t queued = kSlots;
  for (auto _ : state) {
    if (queued == kRun) {
      state.PauseTiming();
      b.reset();
      b = std::make_unique<Bench>(kRun);
      fill();
      queued = kSlots;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(b->q->QueueQueryDigest(id++, 0, "", kDigest));
    queued++;
  }
}
BENCHMARK(BM_OfferNew);

// One tick of the sender with a full queue of 500: drains it and sends a batch of 64 to an API
// that answers at once. Per record drained.
void BM_SenderTick(benchmark::State& state) {
  uint64_t id = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>(500);
    for (int i = 0; i < 500; i++) {
      (void)b->q->QueueQueryDigest(id++, 0, "", kDigest);
    }
    state.ResumeTiming();
    b->tick();
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_SenderTick)->UseRealTime();

}  // namespace
}  // namespace bm::queries
