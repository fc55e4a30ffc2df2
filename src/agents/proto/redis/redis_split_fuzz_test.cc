// The same client bytes decoded from one segment and from many small ones (cut where the input's
// own bytes say) must give the same commands: the quick reader of whole-segment commands and the
// general reader that resumes across segments agree on everything they accept. (A corrupt message
// abandons only what is buffered, which depends on the cuts: such inputs are not compared.)
// The same holds with a gap: bytes removed from the middle as a capture loses them (the Seq jumps
// past them, the decoder is told, as the sniffer tells it), whole on each side or cut alike.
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

// The bytes [at, at + size) lost to the capture; none when size is 0.
struct Gap {
  size_t at = 0;
  size_t size = 0;
};

// Offers data[0..size) to a fresh decoder in segments of the given lengths (cycled, and cut at
// the gap), then ends the exchange with a response; answers the commands in order, or nothing
// with `corrupt` set. At the gap the buffered segments are dropped and the decoder is told.
std::vector<Command> decode(const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
                            bool& corrupt, Gap gap = {}) {
  // Room for every command the bytes can hold (each takes at least 3), and no more: a queue's
  // cells are made up front, which costs more than the decoding under the sanitizers.
  EventQueue q(size / 2 + 2);
  RedisConnectionState h(&q);
  tcpStream st;
  const bm::Time t = bm::Time::fromUnixNano(1700000000LL * 1000000000LL);
  uint32_t seq = 1;
  size_t at = 0;
  for (size_t i = 0; at < size; ++i) {
    if (gap.size > 0 && at == gap.at) {
      st.packets.clear();
      h.OnGap();
      at += gap.size;
      seq += static_cast<uint32_t>(gap.size);
      if (at >= size) {
        break;
      }
    }
    const size_t end = gap.size > 0 && at < gap.at ? gap.at : size;
    const size_t n = std::min(cuts[i % cuts.size()], end - at);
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
  // A gap somewhere inside, of 1 to 32 bytes, also picked by the first byte.
  if (size > 3) {
    const size_t n = size - 1;
    const Gap gap{1 + (pick * 7919U) % (n - 1), 1 + static_cast<size_t>(pick >> 3) % 32};
    corrupt = false;
    const std::vector<Command> whole_gap = decode(data + 1, n, {size}, corrupt, gap);
    const std::vector<Command> split_gap = decode(data + 1, n, cuts, corrupt, gap);
    if (!corrupt && whole_gap != split_gap) {
      std::abort();
    }
  }
  return 0;
}
