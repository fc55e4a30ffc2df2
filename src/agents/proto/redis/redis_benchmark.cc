// Decoder throughput over synthetic streams: commands per second and allocations per command
// (operator new calls counted by the linked allocation counter) for the usual request shapes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "agents/proto/redis/redis.h"
#include "testing/alloc_counter.h"

namespace bm::proto::redis {
namespace {

using tcp::sniffer::tcpStream;

// Runs the decoder over `parts` (one segment each, one request message), then one response, and
// drains the queue, once per iteration.
void run(benchmark::State& state, const std::vector<std::string>& parts, int commands) {
  EventQueue q(4096);
  RedisConnectionState h(&q);
  std::vector<pcap::pkt::SavedPacket> segs;
  uint32_t seq = 1;
  for (const std::string& p : parts) {
    pcap::pkt::TcpPacket t;
    t.SrcAddr0 = 0x0100007f;
    t.Source = 40000;
    t.IsIPv4 = true;
    t.Seq = seq;
    t.AckSeq = 1;
    t.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    seq += static_cast<uint32_t>(p.size());
    segs.emplace_back(t);
  }
  tcpStream st;
  st.packets.reserve(segs.size());
  std::vector<QueryEventPtr> out;
  out.reserve(4096);
  const bm::Time t0 = bm::Time::fromUnix(1700000000, 0);
  long allocs = 0;
  size_t bytes = 0;
  for (const std::string& p : parts) {
    bytes += p.size();
  }
  // Segments are copied ahead in batches, outside the timing: the copy is the sniffer's cost.
  constexpr size_t kBatch = 512;
  std::vector<std::vector<pcap::pkt::SavedPacket>> ready;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      ready.assign(kBatch, segs);
      next = 0;
      state.ResumeTiming();
    }
    std::vector<pcap::pkt::SavedPacket>& mine = ready[next++];
    st.packets.clear();
    const long before = testkit::allocationCount();
    for (auto& seg : mine) {
      st.packets.push_back(std::move(seg));
      TcpReader r(st);
      benchmark::DoNotOptimize(h.OnRequest(t0, &r));
    }
    h.OnResponse(t0.add(bm::Duration(20000)), nullptr);
    allocs += testkit::allocationCount() - before;
    out.clear();
    while (auto e = q.tryRecv()) {
      out.push_back(std::move(*e));
    }
  }
  state.SetItemsProcessed(state.iterations() * commands);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["allocs/cmd"] = benchmark::Counter(
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * commands));
}

void BM_OneGetPerSegment(benchmark::State& state) {
  run(state, {"*2\r\n$3\r\nGET\r\n$16\r\nkey:000000001234\r\n"}, 1);
}
BENCHMARK(BM_OneGetPerSegment);

void BM_PipelinedSets(benchmark::State& state) {
  std::string p;
  for (int i = 0; i < 100; ++i) {
    p += fmt::format("*3\r\n$3\r\nSET\r\n$16\r\nkey:{:012}\r\n$3\r\nxxx\r\n", i);
  }
  run(state, {p}, 100);
}
BENCHMARK(BM_PipelinedSets);

void BM_SplitOverThreeSegments(benchmark::State& state) {
  run(state, {"*3\r\n$3\r\nSET\r\n$16\r\nkey:0", "00000001234\r\n$5\r\nva", "lue\r\n"}, 1);
}
BENCHMARK(BM_SplitOverThreeSegments);

void BM_BulkOf100KiB(benchmark::State& state) {
  const std::string head = "*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$102400\r\n";
  std::string v(102400, 'v');
  v += "\r\n";
  std::vector<std::string> parts = {head};
  for (size_t at = 0; at < v.size(); at += 65483) {
    parts.push_back(v.substr(at, 65483));
  }
  run(state, parts, 1);
}
BENCHMARK(BM_BulkOf100KiB);

void BM_InlinePing(benchmark::State& state) { run(state, {"PING\r\n"}, 1); }
BENCHMARK(BM_InlinePing);

}  // namespace
}  // namespace bm::proto::redis
