// Feeds random bytes in random segments through the stream reader into one decoder, driven as the
// sniffer drives it (requests, responses, resets, clears, acknowledgment changes and gaps), and
// checks what every event must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/proto/redis/redis.h"
#include "core/ident/ident.h"

namespace {

using bm::proto::redis::DecoderResponse;
using bm::proto::redis::EventQueue;
using bm::proto::redis::QueryEventPtr;
using bm::proto::redis::RedisConnectionState;
using bm::proto::tcp::sniffer::TcpReader;
using bm::proto::tcp::sniffer::tcpStream;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

void drain(EventQueue& q, std::vector<QueryEventPtr>& got) {
  got.clear();
  while (auto e = q.tryRecv()) {
    got.push_back(std::move(*e));
  }
  for (const QueryEventPtr& e : got) {
    check(!e->Verb().empty());
    check(e->QueryID() == bm::ident::IDFromString(e->Digest()));
    const int64_t d = e->Duration().count();
    check(d >= 1000 && d <= 999999999);
    check(e->Origin() == "10.0.0.1:5000");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EventQueue q(1 << 16);
  static std::vector<QueryEventPtr> got;
  bm::proto::redis::KeepQueryText = size > 0 && (data[0] & 1) != 0;
  RedisConnectionState h(&q);
  tcpStream st;
  std::vector<std::string> keep;  // payload bytes of the segments while they are buffered
  uint32_t seq = 1;
  uint32_t ack = 1;
  int64_t now = 1700000000LL * 1000000000LL;
  size_t at = size > 0 ? 1 : 0;
  while (at < size) {
    const uint8_t op = data[at++];
    now += (op & 0x7) * 997;
    const bm::Time t = bm::Time::fromUnixNano(now);
    switch (op >> 5) {
      case 0:  // response
        check(h.OnResponse(t, nullptr) == DecoderResponse::DecoderConsumed);
        drain(q, got);
        continue;
      case 1:  // an exchange restarts or the connection starts anew
        if ((op & 0x10) != 0) {
          h.OnClear();
        } else {
          h.OnReset();
        }
        drain(q, got);
        continue;
      case 2:  // buffered bytes dropped
        check(h.OnRequest(t, nullptr) == DecoderResponse::DecoderConsumed);
        st.packets.clear();
        drain(q, got);
        continue;
      default:
        break;
    }
    // A client segment of up to 64 bytes; bit 3 changes the acknowledgment, bit 4 leaves a gap.
    const size_t want = at < size ? data[at++] % 65 : 0;
    const size_t n = want < size - at ? want : size - at;
    if ((op & 0x08) != 0) {
      ++ack;
    }
    if ((op & 0x10) != 0) {
      seq += 3;
    }
    bm::proto::pcap::pkt::TcpPacket p;
    p.SrcAddr0 = 0x0100000a;
    p.Source = 5000;
    p.IsIPv4 = true;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Timestamp = t;
    p.Payload = std::span<const uint8_t>(data + at, n);
    at += n;
    seq += static_cast<uint32_t>(n);
    st.packets.emplace_back(p);
    TcpReader r(st);
    const DecoderResponse d = h.OnRequest(t, &r);
    check(d == DecoderResponse::DecoderConsumed || d == DecoderResponse::DecoderNeedMore);
    if (d == DecoderResponse::DecoderConsumed || st.packets.size() > 64) {
      st.packets.clear();
    }
    drain(q, got);
  }
  h.OnClear();
  drain(q, got);
  return 0;
}
