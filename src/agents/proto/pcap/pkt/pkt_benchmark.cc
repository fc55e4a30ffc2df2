// The frame decoder alone over in-memory frames: ns/frame for Ethernet IPv4, cooked IPv6 and
// Ethernet with two VLAN tags.
#include <benchmark/benchmark.h>

#include <vector>

#include "agents/proto/pcap/fixture/fixture.h"
#include "agents/proto/pcap/pkt/pkt.h"

namespace bm::proto::pcap::pkt {
namespace {

void runDecode(benchmark::State& state, const fixture::TcpFrame& f) {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 64; ++i) {
    fixture::TcpFrame g = f;
    g.payload = std::string(static_cast<size_t>(20 + i * 3), 'x');
    g.seq = static_cast<uint32_t>(i * 1000);
    frames.push_back(fixture::buildFrame(g));
  }
  TcpPacket p;
  size_t i = 0;
  for (auto _ : state) {
    const auto& b = frames[i++ & 63];
    auto n = static_cast<uint32_t>(b.size());
    PktHeader h{1700000000, static_cast<int64_t>(i & 0xFFFFF), n, n};
    benchmark::DoNotOptimize(NewPacketAllocless(h, b, f.linkType, p));
    benchmark::DoNotOptimize(p.Payload.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_DecodeEthernetIPv4(benchmark::State& state) { runDecode(state, fixture::TcpFrame{}); }

void BM_DecodeCookedIPv6(benchmark::State& state) {
  fixture::TcpFrame f;
  f.linkType = kLinkTypeLinuxSll;
  f.src = "2001:db8::1";
  f.dst = "2001:db8::2";
  runDecode(state, f);
}

void BM_DecodeEthernetTwoVlans(benchmark::State& state) {
  fixture::TcpFrame f;
  f.vlans = {0x88A8, 0x8100};
  runDecode(state, f);
}

BENCHMARK(BM_DecodeEthernetIPv4);
BENCHMARK(BM_DecodeCookedIPv6);
BENCHMARK(BM_DecodeEthernetTwoVlans);

}  // namespace
}  // namespace bm::proto::pcap::pkt
