// Frames per second over a large capture file: (a) libpcap's own loop with an empty callback,
// the floor every later stage is compared with, and (b) the binding's allocation-free loop, which
// adds the frame counter, the decode and the callback. The file (Ethernet, IPv4 and IPv6 Redis
// traffic shapes, 500,000 frames) is written once to the temporary directory.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agents/proto/pcap/fixture/fixture.h"
#include "agents/proto/pcap/pcap.h"

namespace bm::proto::pcap {
namespace {

constexpr int kFrames = 500000;

const std::string& captureFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("pcap_benchmark_" + std::to_string(getpid()) + ".pcap"))
                        .string();
    fixture::PcapFileWriter w(pkt::kLinkTypeEthernet);
    fixture::TcpFrame req;
    req.dport = 6379;
    fixture::TcpFrame resp;
    resp.src = "10.0.0.2";
    resp.dst = "10.0.0.1";
    resp.sport = 6379;
    resp.dport = 40000;
    fixture::TcpFrame v6 = req;
    v6.src = "2001:db8::1";
    v6.dst = "2001:db8::2";
    for (int i = 0; i < kFrames; ++i) {
      fixture::TcpFrame& f = i % 5 == 4 ? v6 : (i % 2 == 0 ? req : resp);
      f.seq += 100;
      f.payload = i % 2 == 0 ? "*3\r\n$3\r\nSET\r\n$5\r\nkey:" + std::to_string(i % 1000) +
                                   "\r\n$10\r\n0123456789\r\n"
                             : "+OK\r\n";
      w.add(1700000000 + i / 100000, i % 1000000, fixture::buildFrame(f));
    }
    if (auto st = w.writeFile(p); !st) {
      std::fprintf(stderr, "pcap_benchmark: %s\n", st.error().text().c_str());
      std::exit(1);
    }
    std::atexit([] { std::filesystem::remove(captureFile()); });
    return p;
  }();
  return path;
}

void emptyHandler(unsigned char* user, const pcap_pkthdr*, const unsigned char*) {
  ++*reinterpret_cast<uint64_t*>(user);
}

void BM_PcapLoopFloor(benchmark::State& state) {
  const std::string& path = captureFile();
  uint64_t frames = 0;
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    if (p == nullptr) {
      state.SkipWithError(errbuf);
      return;
    }
    pcap_loop(p, 0, emptyHandler, reinterpret_cast<unsigned char*>(&frames));
    pcap_close(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PcapLoopDecode(benchmark::State& state) {
  const std::string& path = captureFile();
  uint64_t frames = 0;
  uint64_t payload = 0;
  for (auto _ : state) {
    auto [p, err] = Pcap::OpenOffline(path);
    if (!err) {
      state.SkipWithError(err.error().text().c_str());
      return;
    }
    p->LoopWithCallbackAllocless(0, [&](TcpPacket& k) {
      payload += k.Payload.size();
      return false;
    });
    frames += p->captured();
    if (p->captured() != kFrames) {
      state.SkipWithError("frames lost");
      return;
    }
  }
  benchmark::DoNotOptimize(payload);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PcapLoopFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcapLoopDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm::proto::pcap
