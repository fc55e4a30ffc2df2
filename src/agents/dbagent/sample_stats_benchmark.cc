// The sample-selection task's cost per query event, on its own thread as in the agent: fed through
// a Chan with pre-made Redis events, the samples queue present and the outcome codes drained by
// another thread, at default options. Reports nanoseconds and allocations per event for known
// digests, for 1% new digests with the query log on, and the query-log record alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/dbagent/options.h"
#include "agents/dbagent/query_log.h"
#include "agents/dbagent/sample_stats.h"
#include "agents/proto/redis/event.h"
#include "agents/queries/fake_api_client.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "testing/alloc_counter.h"

namespace bm::dbagent {
namespace {

using proto::query::QueryEventPtr;

constexpr uint64_t kKnownDigests = 5000;
constexpr size_t kInputCapacity = 1024;  // the fan-out output's capacity

int64_t threadCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

QueryEventPtr redisEvent(uint64_t id) {
  const std::string text = fmt::format("GET key:{}", id);
  const std::string digest = fmt::format("get key:{}", id);
  proto::redis::QueryEvent::Fields f;
  f.query = id * 0x9e3779b97f4a7c15ULL;
  f.origin = "10.1.2.3:50000";
  f.verb = "get";
  f.text = text;
  f.digest = digest;
  f.timestamp = Time::fromUnix(1600000000, 0);
  auto e = proto::redis::QueryEvent::make(f);
  e->setDuration(Duration(1000));  // as most pipelined commands: too short to be measured
  return e;
}

// A digest queue whose sender never ticks while the benchmark runs: what is offered stays known.
class DigestRig {
 public:
  explicit DigestRig(int64_t size) : ticker_(polytick::New(kSecond, kSecond, clock_)) {
    clock_.waitIdle();
    sub_ = ticker_->Subscribe("DigestQueue");
    q_ = *queries::NewDigestQueue(size, 20000, 0, &api_, sub_, nullptr,
                                  [](std::string_view, std::string_view) {});
  }
  ~DigestRig() {
    sub_->Unsubscribe();
    q_->Close();
    (void)q_->WaitSender(SteadyClock::now() + 20 * kSecond);
  }
  queries::DigestQueue* get() { return q_.get(); }

 private:
  polytick::ManualTickClock clock_;
  queries::FakeApiClient api_;
  std::shared_ptr<polytick::Ticker> ticker_;
  std::shared_ptr<polytick::Subscriber> sub_;
  std::shared_ptr<queries::DigestQueue> q_;
};

// The task on its thread and the counter's drain on another; Finish closes the input and waits.
class Pipeline {
 public:
  explicit Pipeline(queries::DigestQueue* dq)
      : in_(kInputCapacity), samples_(common::kSamplesQueueCapacity), dropped_(500) {
    drain_ = std::thread([this] {
      std::vector<SampleDigestCodes> buf;
      buf.reserve(512);
      while (dropped_.recvAll(buf, 512) != 0) {
        for (const SampleDigestCodes& c : buf) {
          codes_ += c.count;
        }
        buf.clear();
        while (samples_.tryRecv()) {
        }
      }
    });
    task_ = std::thread([this, dq] {
      const int64_t t0 = threadCpuNanos();
      SampleStats(in_, dq, &samples_, &dropped_, false);
      task_cpu_ns_ = threadCpuNanos() - t0;
    });
  }
  // Sends shares of the events as the fan-out does: each taken (one count up), then moved in runs.
  void feed(const std::vector<QueryEventPtr>& events, size_t from, size_t to) {
    scratch_.assign(events.begin() + static_cast<ptrdiff_t>(from),
                    events.begin() + static_cast<ptrdiff_t>(to));
    (void)in_.sendAll(std::make_move_iterator(scratch_.begin()),
                      std::make_move_iterator(scratch_.end()));
    scratch_.clear();
    fed_ += to - from;
  }
  // Moves already-taken shares in.
  void move(std::vector<QueryEventPtr>& events, size_t from, size_t to) {
    (void)in_.sendAll(std::make_move_iterator(events.begin() + static_cast<ptrdiff_t>(from)),
                      std::make_move_iterator(events.begin() + static_cast<ptrdiff_t>(to)));
    fed_ += to - from;
  }
  // Waits until every fed event has been handled.
  void finish() {
    in_.close();
    task_.join();
    dropped_.close();
    drain_.join();
  }
  size_t codes() const { return codes_; }
  // The task thread's CPU time per event fed (after finish): its own work, whatever else the
  // machine runs.
  double taskCpuPerEvent() const {
    return static_cast<double>(task_cpu_ns_) / static_cast<double>(fed_ == 0 ? 1 : fed_);
  }

 private:
  QueryEventChan in_;
  common::QuerySampleChan samples_;
  SampleStateChan dropped_;
  std::vector<QueryEventPtr> scratch_;  // the feeder's, reused
  std::thread task_;
  std::thread drain_;
  size_t codes_ = 0;
  size_t fed_ = 0;
  int64_t task_cpu_ns_ = 0;
};

void report(benchmark::State& state, size_t events, long allocs, const Pipeline* p = nullptr) {
  if (p != nullptr) {
    state.counters["task_cpu_ns_per_event"] = p->taskCpuPerEvent();
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["ns_per_event"] = benchmark::Counter(
      static_cast<double>(events), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_event"] =
      static_cast<double>(allocs) / static_cast<double>(events == 0 ? 1 : events);
}

// Default options for host 1, the query log as the benchmark asks.
void resetOptions(std::shared_ptr<QueryLog> qlog = nullptr) {
  Opts() = Options{};
  Opts().host_id = 1;
  SetQueryLogWriter(std::move(qlog));
}

// kKnownDigests events of distinct digests, each digest already queued in the rig.
std::vector<QueryEventPtr> knownEvents(DigestRig& rig) {
  std::vector<QueryEventPtr> events;
  events.reserve(kKnownDigests);
  for (uint64_t i = 0; i < kKnownDigests; i++) {
    events.push_back(redisEvent(i));
    (void)rig.get()->QueueQueryDigest(events.back()->QueryID(), 0, "", events.back()->Digest());
  }
  return events;
}

// A query log in a temporary file of its own, removed at the end.
class TempQueryLog {
 public:
  TempQueryLog() {
    const int fd = ::mkstemp(path_);
    ::close(fd);
    log_ = *QueryLog::Open(path_, 0);
  }
  ~TempQueryLog() {
    (void)log_->Close();
    SetQueryLogWriter(nullptr);
    ::unlink(path_);
  }
  TempQueryLog(const TempQueryLog&) = delete;
  TempQueryLog& operator=(const TempQueryLog&) = delete;
  const std::shared_ptr<QueryLog>& get() const { return log_; }

 private:
  char path_[32] = "/tmp/sample_stats_bench_XXXXXX";
  std::shared_ptr<QueryLog> log_;
};

// The timed part of the pipeline benchmarks: `seq` moved in, a round of kKnownDigests events at
// a time, and every event handled before the clock stops. The warm-up feeds `warm` first.
void runRounds(benchmark::State& state, DigestRig& rig, const std::vector<QueryEventPtr>& warm,
               std::vector<QueryEventPtr>& seq) {
  const size_t rounds = seq.size() / kKnownDigests;
  Pipeline p(rig.get());
  p.feed(warm, 0, warm.size());  // warm: the sketches and caches see every query once
  size_t fed = 0;
  const long a0 = testkit::allocationCount();
  for (auto _ : state) {
    for (size_t r = 0; r < rounds; r++) {
      p.move(seq, r * kKnownDigests, (r + 1) * kKnownDigests);
    }
    fed += seq.size();
    p.finish();
  }
  report(state, fed, testkit::allocationCount() - a0, &p);
}

// Every event's digest is known; nothing is important, so the usual outcome is code 5. The
// shares of the events are taken before the clock runs, so the feeder only moves them in.
void BM_SampleStatsKnownDigests(benchmark::State& state) {
  constexpr size_t kRounds = 400;
  resetOptions();
  DigestRig rig(8192);
  const std::vector<QueryEventPtr> events = knownEvents(rig);
  std::vector<QueryEventPtr> seq;
  seq.reserve(kRounds * kKnownDigests);
  for (size_t r = 0; r < kRounds; r++) {
    seq.insert(seq.end(), events.begin(), events.end());
  }
  runRounds(state, rig, events, seq);
}
BENCHMARK(BM_SampleStatsKnownDigests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The task's own work per event, without the hand-offs between threads: the events are queued
// before it runs and the codes collected afterwards, so neither side ever waits or wakes another.
void BM_SampleStatsWorkOnly(benchmark::State& state) {
  constexpr size_t kRounds = 10;
  resetOptions();
  DigestRig rig(8192);
  const std::vector<QueryEventPtr> events = knownEvents(rig);
  common::QuerySampleChan samples(1 << 16);
  SampleStateChan dropped(kRounds * kKnownDigests * 2);
  std::vector<SampleDigestCodes> codes;
  size_t handled = 0;
  long allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QueryEventChan in(kRounds * kKnownDigests);
    for (size_t r = 0; r < kRounds; r++) {
      (void)in.sendAll(events.begin(), events.end());
    }
    in.close();
    const long a0 = testkit::allocationCount();
    state.ResumeTiming();
    SampleStats(in, rig.get(), &samples, &dropped, false);
    state.PauseTiming();
    allocs += testkit::allocationCount() - a0;
    handled += kRounds * kKnownDigests;
    codes.clear();
    (void)dropped.recvAll(codes);
    while (samples.tryRecv()) {
    }
    state.ResumeTiming();
  }
  report(state, handled, allocs);
}
BENCHMARK(BM_SampleStatsWorkOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

// One event in a hundred has a digest never seen, which is queued and written to the query log.
void BM_SampleStatsOnePercentNewWithQueryLog(benchmark::State& state) {
  constexpr size_t kRounds = 200;
  const TempQueryLog qlog;
  resetOptions(qlog.get());
  DigestRig rig(1 << 15);
  const std::vector<QueryEventPtr> known = knownEvents(rig);
  // Pre-made sequence: each round of 5000 events carries 50 new digests.
  std::vector<QueryEventPtr> seq;
  seq.reserve(kRounds * kKnownDigests);
  uint64_t next_new = kKnownDigests;
  for (size_t r = 0; r < kRounds; r++) {
    for (uint64_t i = 0; i < kKnownDigests; i++) {
      seq.push_back(i % 100 == 99 ? redisEvent(next_new++) : known[i]);
    }
  }
  runRounds(state, rig, known, seq);
}
BENCHMARK(BM_SampleStatsOnePercentNewWithQueryLog)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One query-log record: its time text, the CSV line and the buffered write.
void BM_LogQuery(benchmark::State& state) {
  const TempQueryLog qlog;
  SetQueryLogWriter(qlog.get());
  const QueryEventPtr e = redisEvent(12345);
  size_t n = 0;
  const long a0 = testkit::allocationCount();
  for (auto _ : state) {
    logQuery(*e);
    n++;
  }
  report(state, n, testkit::allocationCount() - a0);
}
BENCHMARK(BM_LogQuery);

}  // namespace
}  // namespace bm::dbagent

BENCHMARK_MAIN();
