// The same client bytes decoded from one segment and from many small ones (cut where the input's
// own bytes say) must give the same commands: the quick reader of whole-segment commands and the
// general reader that resumes across segments agree on everything they accept. (A corrupt message
// abandons only what is buffered, which depends on the cuts: such inputs are not compared.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/redis/redis.h"
#include "agents/proto/tcp/sniffer/tcp_reader.h"

namespace {

using bm::proto::redis::DecoderResponse;
using bm::proto::redis::EventQueue;
using bm::proto::redis::RedisConnectionState;
using bm::proto::tcp::sniffer::TcpReader;
using bm::proto::tcp::sniffer::tcpStream;

using Command = std::tuple<std::string, std::string, std::string, uint64_t>;

// Offers data[0..size) to a fresh decoder in segments of the given lengths (cycled), then ends
// the exchange with a response; answers the commands in order, or nothing with `corrupt` set.
std::vector<Command> decode(const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
                            bool& corrupt) {
  // Room for every command the bytes can hold (each takes at least 3), and no more: a queue's
  // cells are made up front, which costs more than the decoding under the sanitizers.
  EventQueue q(size / 2 + 2);
  RedisConnectionState h(&q);
  tcpStream st;
  const bm::Time t = bm::Time::fromUnixNano(1700000000LL * 1000000000LL);
  uint32_t seq = 1;
  size_t at = 0;
  for (size_t i = 0; at < size; ++i) {
    const size_t n = std::min(cuts[i % cuts.size()], size - at);
    bm::proto::pcap::pkt::TcpPacket p;
    p.SrcAddr0 = 0x0100000a;
    p.Source = 5000;
    p.IsIPv4 = true;
    p.Seq = seq;
    p.AckSeq = 1;
    p.Timestamp = t;
    p.Payload = std::span<const uint8_t>(data + at, n);
    st.packets.emplace_back(p);
    at += n;
    seq += static_cast<uint32_t>(n);
    TcpReader r(st);
    if (h.OnRequest(t, &r) == DecoderResponse::DecoderConsumed) {
      st.packets.clear();
    }
    if (h.state() == bm::proto::redis::RedisTransactionState::ST_CORRUPTED) {
      corrupt = true;
      return {};
    }
  }
  h.OnResponse(t.add(bm::Duration(5000)), nullptr);
  std::vector<Command> out;
  while (auto e = q.tryRecv()) {
    out.emplace_back((*e)->Verb(), (*e)->Digest(), (*e)->Text(), (*e)->QueryID());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  bm::proto::redis::KeepQueryText = true;
  // The first byte picks the cut lengths: 1 to 8 bytes, varying with the position.
  const uint8_t pick = data[0];
  std::vector<size_t> cuts;
  for (size_t i = 0; i < 7; ++i) {
    cuts.push_back(1 + ((pick >> (i % 3)) + i * 5) % 8);
  }
  bool corrupt = false;
  const std::vector<Command> whole = decode(data + 1, size - 1, {size}, corrupt);
  const std::vector<Command> split = decode(data + 1, size - 1, cuts, corrupt);
  if (!corrupt && whole != split) {
    std::abort();
  }
  return 0;
}
