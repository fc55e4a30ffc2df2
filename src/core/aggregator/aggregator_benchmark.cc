// The aggregator sender's road: flattening and encoding samples into frames of both limits and
// into text datagrams (no socket), a 100k-point sample from `stats` into a Unix socket whose peer
// only reads (with the allocations per sample once warm), and the pacing of the datagram form over
// real UDP in real time (points per 29 ms tick, CPU per datagram).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/sender.h"
#include "core/telemetry/telemetry.h"
#include "testing/alloc_counter.h"
#include "testing/test_kit.h"
#include "tests/aggregator/test_aggregator.h"

namespace bm::aggregator {
namespace {

using telemetry::Observation;
using telemetry::Sample;

Sample makeSample(size_t n, ts::Ts t = 2) {
  Sample s(1, t);
  s.Points.reserve(n);
  const char types[] = {'c', 'd', 'g', 't'};
  for (size_t i = 0; i < n; ++i) {
    s.Points.set(fmt::format("host.queries.q.{:016x}.time_us", i * 0x9e3779b97f4a7c15ULL),
                 static_cast<double>(i) * 1.25, types[i & 3]);
  }
  return s;
}

void BM_FlattenAndEncode(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto limit = static_cast<size_t>(state.range(1));
  const Sample s = makeSample(n);
  std::vector<Observation> obs;
  std::vector<uint8_t> buf(limit);
  size_t frames = 0;
  for (auto _ : state) {
    telemetry::GetObservations(s, obs);
    for (size_t i = 0; i < obs.size();) {
      size_t len = 0;
      i += encodeObservationsBinbuf(std::span(obs).subspan(i), std::span(buf), len);
      benchmark::DoNotOptimize(buf.data());
      ++frames;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FlattenAndEncode)
    ->ArgsProduct({{1000, 20000, 100000},
                   {static_cast<int64_t>(kPacketFrameLimit),
                    static_cast<int64_t>(kStreamFrameLimit)}});

void BM_TextLines(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const Sample s = makeSample(n);
  std::vector<Observation> obs;
  std::string buf;
  buf.reserve(kTextBufferSize);
  size_t dgrams = 0;
  for (auto _ : state) {
    telemetry::GetObservations(s, obs);
    buf.clear();
    for (const Observation& o : obs) {
      appendObservationLine(buf, o);
      if (buf.size() > kTextDatagramFill) {
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
        ++dgrams;
      } else {
        buf.push_back('\n');
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["datagrams"] =
      benchmark::Counter(static_cast<double>(dgrams) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TextLines)->Arg(1000)->Arg(20000)->Arg(100000);

// A listener that only reads, into a fixed buffer, and counts bytes; allocates nothing.
struct Drain {
  int listen_fd = -1;
  std::atomic<uint64_t> bytes{0};
  std::thread thread;

  explicit Drain(const std::string& path) {
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0 ||
        listen(listen_fd, 4) != 0) {
      std::abort();
    }
    thread = std::thread([this] {
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      static char buf[1 << 16];
      while (true) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          break;
        }
        bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      }
      close(fd);
    });
  }
  ~Drain() {
    thread.join();
    close(listen_fd);
  }
  void waitFor(uint64_t total) const {
    while (bytes.load(std::memory_order_relaxed) < total) {
      std::this_thread::yield();
    }
  }
};

// Frame bytes of a sample as the stream form writes it (the self metric included).
uint64_t streamBytes(const Sample& s) {
  std::vector<Observation> obs = telemetry::GetObservations(s);
  obs.push_back(
      Observation{s.Host, "agents.bm_redis_query.metrics_sent.count", 0, 'c', s.Timestamp, 0});
  std::vector<uint8_t> buf(kStreamFrameLimit);
  uint64_t total = 0;
  for (size_t i = 0; i < obs.size();) {
    size_t len = 0;
    i += encodeObservationsBinbuf(std::span(obs).subspan(i), std::span(buf), len);
    total += len;
  }
  return total;
}

void BM_StreamSampleIntoUnixSocket(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  testkit::TempDir dir;
  const std::string path = dir.file("s");
  Drain drain(path);
  Chan<Sample> stats(400);
  Done done;
  std::thread sender(
      [&] { SendFramesToAggregator(stats, &done, path, telemetry::kAgentMetricsName, nullptr); });
  const uint64_t per_sample = streamBytes(makeSample(n));
  uint64_t total = 0;
  for (int warm = 0; warm < 2; ++warm) {  // warms the sender's buffers and the socket
    (void)stats.send(makeSample(n));
    total += per_sample;
  }
  drain.waitFor(total);
  long allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Sample s = makeSample(n);
    const long before = testkit::allocationCount();
    state.ResumeTiming();
    (void)stats.send(std::move(s));
    total += per_sample;
    drain.waitFor(total);
    state.PauseTiming();
    allocs += testkit::allocationCount() - before;
    state.ResumeTiming();
  }
  stats.close();
  done.wait();
  sender.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["allocs_per_sample"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StreamSampleIntoUnixSocket)
    ->Arg(1000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Ten seconds of the datagram form in real time: one 20k-point sample a few ms into each second
// and twenty 5-point samples spread over it. The test aggregator timestamps the arrivals.
void BM_PacingOverUdp(benchmark::State& state) {
  testagg::Options o;
  o.udp_addr = "127.0.0.1:0";
  o.udp_rcvbuf = 64 << 20;
  auto agg = testagg::TestAggregator::start(o);
  if (!agg) {
    state.SkipWithError(agg.error().text().c_str());
    return;
  }
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Chan<Sample> stats(400);
    Done done;
    std::thread sender([&] {
      SendFramesToAggregator(stats, &done, (*agg)->udpAddr(), telemetry::kAgentMetricsName,
                             nullptr);
    });
    clockid_t cpu_clock;
    pthread_getcpuclockid(sender.native_handle(), &cpu_clock);
    const auto wallNow = [] { return Time::fromSystem(std::chrono::system_clock::now()); };
    const Time start = wallNow();
    const int64_t first = start.unixSeconds() + 1;
    for (int sec = 0; sec < seconds; ++sec) {
      const int64_t this_sec = first + sec;
      const auto sleepTo = [&](int64_t ms) {
        std::this_thread::sleep_until(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(this_sec * 1000 + ms)));
      };
      Sample big = makeSample(20000, static_cast<ts::Ts>(this_sec));
      sleepTo(5);
      (void)stats.send(std::move(big));
      for (int k = 0; k < 20; ++k) {
        Sample small = makeSample(5, static_cast<ts::Ts>(this_sec));
        sleepTo(10 + k * 48);
        (void)stats.send(std::move(small));
      }
    }
    stats.close();
    done.wait();
    timespec cpu{};
    clock_gettime(cpu_clock, &cpu);
    sender.join();
    const auto dgrams = (*agg)->datagrams();
    const auto counts = (*agg)->counts();
    // Points per 29 ms tick: datagrams grouped by arrival into 29 ms slots.
    std::map<int64_t, uint64_t> per_slot;
    std::map<int64_t, uint64_t> small_per_slot;  // 6-record frames: the 5-point samples
    if (!dgrams.empty()) {
      const SteadyTime t0 = dgrams.front().at;
      for (const auto& d : dgrams) {
        const int64_t slot = (d.at - t0).count() / 29000000;
        const uint64_t records =
            d.bytes.size() >= 4
                ? (static_cast<uint8_t>(d.bytes[2]) << 8 | static_cast<uint8_t>(d.bytes[3]))
                : 0;
        per_slot[slot] += records;
        if (records == 6) {
          ++small_per_slot[slot];
        }
      }
    }
    uint64_t max_slot = 0;
    for (const auto& [slot, pts] : per_slot) {
      max_slot = std::max(max_slot, pts);
    }
    const double cpu_ns = static_cast<double>(cpu.tv_sec) * 1e9 + static_cast<double>(cpu.tv_nsec);
    uint64_t max_small = 0;
    for (const auto& [slot, k] : small_per_slot) {
      max_small = std::max(max_small, k);
    }
    state.counters["max_small_samples_per_tick"] = static_cast<double>(max_small);
    state.counters["datagrams"] = static_cast<double>(dgrams.size());
    state.counters["points"] = static_cast<double>(counts.points);
    state.counters["busy_ticks"] = static_cast<double>(per_slot.size());
    state.counters["max_points_per_tick"] = static_cast<double>(max_slot);
    state.counters["mean_points_per_busy_tick"] =
        per_slot.empty()
            ? 0
            : static_cast<double>(counts.points) / static_cast<double>(per_slot.size());
    state.counters["cpu_us_per_datagram"] =
        dgrams.empty() ? 0 : cpu_ns / 1000 / static_cast<double>(dgrams.size());
    (*agg)->clear();
  }
}
BENCHMARK(BM_PacingOverUdp)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace bm::aggregator
