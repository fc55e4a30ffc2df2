// The frame decoder on arbitrary frames, link types and lengths: no crash, no read outside the
// frame (the frame is copied into a buffer of exactly its size, so ASan sees any overrun), and a
// decoded Payload always lies inside the captured bytes.
//
// Input: byte 0 picks the link type (0, 1, 113, or the next 4 bytes as a raw value), byte 1 the
// length relation (equal, cooked +16, random caplen and len), then 8 bytes of seconds and 8 bytes
// of microseconds; the rest is the frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agents/proto/pcap/pkt/pkt.h"

using bm::proto::pcap::pkt::NewPacketAllocless;
using bm::proto::pcap::pkt::PktDecodeStatus;
using bm::proto::pcap::pkt::PktHeader;
using bm::proto::pcap::pkt::String;
using bm::proto::pcap::pkt::TcpPacket;

namespace {

template <typename T>
T take(const uint8_t*& data, size_t& size) {
  T v{};
  size_t n = size < sizeof(T) ? size : sizeof(T);
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t pick = take<uint8_t>(data, size);
  uint8_t lens = take<uint8_t>(data, size);
  int32_t link;
  switch (pick % 4) {
    case 0:
      link = 0;
      break;
    case 1:
      link = 1;
      break;
    case 2:
      link = 113;
      break;
    default:
      link = take<int32_t>(data, size);
  }
  PktHeader h;
  h.sec = take<int64_t>(data, size);
  h.usec = take<int64_t>(data, size);
  auto n = static_cast<uint32_t>(size);
  switch (lens % 4) {
    case 0:
      h.caplen = h.len = n;
      break;
    case 1:
      h.caplen = n;
      h.len = n - 16;  // may wrap: then "long"
      break;
    case 2:
      h.caplen = n;
      h.len = static_cast<uint32_t>(lens) << 4;
      break;
    default:
      h.caplen = n;
      h.len = n + (lens >> 2);
  }
  std::unique_ptr<uint8_t[]> frame(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) {
    std::memcpy(frame.get(), data, size);
  }
  std::span<const uint8_t> bytes(frame.get(), size);
  TcpPacket p;
  PktDecodeStatus s = NewPacketAllocless(h, bytes, link, p);
  if (String(s).empty() || static_cast<uint8_t>(s) > 12) {
    std::abort();
  }
  if (s == PktDecodeStatus::kOk) {
    const uint8_t* begin = p.Payload.data();
    const uint8_t* end = begin + p.Payload.size();
    if (!p.Payload.empty() && (begin < bytes.data() || end > bytes.data() + bytes.size())) {
      std::abort();
    }
    if (p.HeaderLen < 40 || p.HeaderLen + p.Payload.size() > bytes.size() ||
        (p.Flags & ~0x1FF) != 0) {
      std::abort();
    }
    if (p.Timestamp.nanosecond() < 0 || p.Timestamp.nanosecond() > 999999999) {
      std::abort();
    }
    (void)p.GetSrc();
    (void)p.GetDst();
  }
  return 0;
}
