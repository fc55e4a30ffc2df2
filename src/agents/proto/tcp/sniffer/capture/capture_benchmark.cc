// Frames per second over a capture file of single-segment Redis exchanges (100 clients taking
// turns), sync mode, a handler that answers DecoderConsumed: the bare loop through dispatchPacket,
// against the whole sniffer (NewTcpDumpSniffer with its filter installed, then Run), with the heap
// allocations per frame of each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agents/proto/pcap/fixture/fixture.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/capture/capture.h"
#include "log/log.h"
#include "testing/alloc_counter.h"

namespace bm::proto::tcp::sniffer::capture {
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
constexpr int kConns = 100;

const std::string& captureFile() {
  static const std::string path = [] {
    std::string p = "/tmp/bm_capture_bench_" + std::to_string(getpid()) + ".pcap";
    fx::PcapFileWriter w(pcap::pkt::kLinkTypeEthernet);
    std::vector<uint32_t> cseq(kConns, 1000), sseq(kConns, 9000);
    int64_t usec = 0;
    const std::string req = "*1\r\n$4\r\nPING\r\n";
    const std::string resp = "+PONG\r\n";
    for (int e = 0; e < kFrames / 2 / kConns; e++) {
      for (int c = 0; c < kConns; c++) {
        fx::TcpFrame f;
        f.src = "127.0.0." + std::to_string(2 + c);
        f.dst = "127.0.0.1";
        f.sport = static_cast<uint16_t>(30000 + c);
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
    if (!w.writeFile(p)) {
      std::abort();
    }
    return p;
  }();
  return path;
}

void report(benchmark::State& state, uint64_t frames, uint64_t news) {
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["allocs/frame"] = static_cast<double>(news) / static_cast<double>(frames);
}

// With `filtered`, the sniffer's filter is installed on the handle as the constructor does.
void BM_DispatchLoop(benchmark::State& state) {
  const bool filtered = state.range(0) != 0;
  const std::string& path = captureFile();
  uint64_t frames = 0;
  uint64_t news = 0;
  for (auto _ : state) {
    SnifferOptions o;
    o.device = "BMtestDEV";
    o.bindings = parseBindings({"127.0.0.1:6379"}).value();
    o.maxConn = 10000;
    o.handlerFactory = [] { return std::make_unique<NullHandler>(); };
    auto s = TcpConnectionSniffer::New(std::move(o)).value();
    pcap::PcapOpen h = pcap::Pcap::OpenOffline(path);
    if (filtered &&
        !h.pcap->Setfilter("ip proto \\tcp and ((dst host 127.0.0.1 and dst port 6379) or (src "
                           "host 127.0.0.1 and src port 6379))")) {
      state.SkipWithError("filter refused");
      return;
    }
    long before = bm::testkit::allocationCount();
    h.pcap->LoopWithCallbackAllocless(0, [&](pcap::pkt::TcpPacket& p) {
      frames++;
      return s->dispatchPacket(p);
    });
    news += static_cast<uint64_t>(bm::testkit::allocationCount() - before);
    s->closeAll();
  }
  report(state, frames, news);
}
BENCHMARK(BM_DispatchLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SnifferRun(benchmark::State& state) {
  const std::string& path = captureFile();
  // The "Applying filter" line of every pass goes nowhere.
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::UseDestination(log::fdDestination(null_fd));
  uint64_t frames = 0;
  uint64_t news = 0;
  for (auto _ : state) {
    SnifferResult s = NewTcpDumpSniffer(path, "127.0.0.1:6379", false, 0, 0, true, 0,
                                        [] { return std::make_unique<NullHandler>(); });
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    long before = bm::testkit::allocationCount();
    (*s)->Run(10000);
    news += static_cast<uint64_t>(bm::testkit::allocationCount() - before);
    frames += kFrames;
  }
  report(state, frames, news);
}
BENCHMARK(BM_SnifferRun)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm::proto::tcp::sniffer::capture
