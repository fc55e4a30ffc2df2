// Segments per second through dispatchPacket and reassembly over a capture file of single-segment
// Redis exchanges, with a handler that answers DecoderConsumed, at 1, 100 and 8000 live
// connections in sync, auto and async modes; the libpcap loop floor over the same file; heap
// allocations per segment; and the threads and resident memory of 1000 async connections.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "agents/proto/pcap/fixture/fixture.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/dispatch.h"
#include "testing/alloc_counter.h"

namespace bm::proto::tcp::sniffer {
namespace {

namespace fx = pcap::fixture;

class NullHandler final : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  DecoderResponse OnRequest(bm::Time, TcpReader*) override {
    return DecoderResponse::DecoderConsumed;
  }
  void OnReset() override {}
  DecoderResponse OnResponse(bm::Time, TcpReader*) override {
    return DecoderResponse::DecoderConsumed;
  }
};

constexpr int kFrames = 200000;

// A capture of `conns` clients taking turns: request "PING", answer "+PONG".
std::string captureFile(int conns) {
  std::string path =
      "/tmp/bm_sniffer_bench_" + std::to_string(getpid()) + "_" + std::to_string(conns) + ".pcap";
  fx::PcapFileWriter w(pcap::pkt::kLinkTypeEthernet);
  int exchanges = kFrames / 2 / conns;
  std::vector<uint32_t> cseq(conns, 1000), sseq(conns, 9000);
  int64_t usec = 0;
  const std::string req = "*1\r\n$4\r\nPING\r\n";
  const std::string resp = "+PONG\r\n";
  for (int e = 0; e < exchanges; e++) {
    for (int c = 0; c < conns; c++) {
      fx::TcpFrame f;
      f.src = "10.0." + std::to_string(1 + c / 250) + "." + std::to_string(1 + c % 250);
      f.dst = "10.9.9.9";
      f.sport = static_cast<uint16_t>(30000 + c % 1000);
      f.dport = 6379;
      f.seq = cseq[c];
      f.ack = sseq[c];
      f.payload = req;
      w.add(usec / 1000000, usec % 1000000, fx::buildFrame(f));
      usec++;
      cseq[c] += req.size();
      std::swap(f.src, f.dst);
      std::swap(f.sport, f.dport);
      f.seq = sseq[c];
      f.ack = cseq[c];
      f.payload = resp;
      w.add(usec / 1000000, usec % 1000000, fx::buildFrame(f));
      usec++;
      sseq[c] += resp.size();
    }
  }
  if (!w.writeFile(path)) {
    std::abort();
  }
  return path;
}

const std::string& fileFor(int conns) {
  static std::map<int, std::string> files;
  auto it = files.find(conns);
  if (it == files.end()) {
    it = files.emplace(conns, captureFile(conns)).first;
  }
  return it->second;
}

Executor& benchExecutor() {
  static Executor* e = new Executor(Executor::Options{});
  return *e;
}

std::unique_ptr<TcpConnectionSniffer> makeSniffer(CapSyncMode mode) {
  SnifferOptions o;
  o.device = "BMtestDEV";
  o.bindings = parseBindings({"10.9.9.9:6379"}).value();
  o.maxConn = 10000;
  o.syncMode = mode;
  o.handlerFactory = [] { return std::make_unique<NullHandler>(); };
  o.executor = &benchExecutor();
  return TcpConnectionSniffer::New(std::move(o)).value();
}

// One pass over the file through dispatchPacket; answers the frames.
uint64_t pass(const std::string& path, TcpConnectionSniffer* s) {
  pcap::PcapOpen h = pcap::Pcap::OpenOffline(path);
  if (!h.err) {
    std::abort();
  }
  uint64_t n = 0;
  h.pcap->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    n++;
    if (s != nullptr) {
      s->dispatchPacket(p);
    }
    return false;
  });
  return n;
}

void BM_LibpcapFloor(benchmark::State& state) {
  const std::string& path = fileFor(static_cast<int>(state.range(0)));
  uint64_t frames = 0;
  for (auto _ : state) {
    frames += pass(path, nullptr);
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}

void BM_Dispatch(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  auto mode = static_cast<CapSyncMode>(state.range(1));
  const std::string& path = fileFor(conns);
  auto s = makeSniffer(mode);
  pass(path, s.get());  // makes the connections
  benchExecutor().waitIdle();
  uint64_t frames = 0;
  uint64_t news = 0;
  for (auto _ : state) {
    // The file handle's own allocations are not per segment: count only inside the loop.
    pcap::PcapOpen h = pcap::Pcap::OpenOffline(path);
    const long before = testkit::allocationCount();
    h.pcap->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
      frames++;
      s->dispatchPacket(p);
      return false;
    });
    benchExecutor().waitIdle();
    news += static_cast<uint64_t>(testkit::allocationCount() - before);
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["allocs_per_seg"] = static_cast<double>(news) / static_cast<double>(frames);
  state.counters["conns"] = s->connTracked();
  s->closeAll();
  benchExecutor().waitIdle();
}

long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) {
      return std::atol(line.c_str() + std::strlen(name));
    }
  }
  return -1;
}

void BM_ThousandAsyncConnections(benchmark::State& state) {
  for (auto _ : state) {
    auto s = makeSniffer(CapSyncMode::kAsync);
    long rss0 = statusField("VmRSS:");
    const std::string req = "*1\r\n$4\r\nPING\r\n";
    for (int c = 0; c < 1000; c++) {
      TcpPacket p;
      p.IsIPv4 = true;
      p.SrcAddr0 = 0x0100000A + (static_cast<uint32_t>(c) << 24);
      p.DstAddr0 = 0x0909090A;
      p.Source = static_cast<uint16_t>(20000 + c);
      p.Dest = 6379;
      p.Seq = 1000;
      p.AckSeq = 9000;
      p.HeaderLen = 40;
      p.Payload = {reinterpret_cast<const uint8_t*>(req.data()), req.size()};
      s->dispatchPacket(p);
    }
    benchExecutor().waitIdle();
    state.counters["threads"] = static_cast<double>(statusField("Threads:"));
    state.counters["rss_kib_added"] = static_cast<double>(statusField("VmRSS:") - rss0);
    state.counters["active_async"] = s->activeAsyncConns();
    s->closeAll();
    benchExecutor().waitIdle();
  }
}

BENCHMARK(BM_LibpcapFloor)->Arg(1)->Arg(100)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatch)
    ->ArgsProduct({{1, 100, 8000}, {0, 2, 1}})
    ->ArgNames({"conns", "mode"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandAsyncConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm::proto::tcp::sniffer
