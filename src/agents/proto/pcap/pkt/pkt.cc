#include "agents/proto/pcap/pkt/pkt.h"

#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "core/base/invariant.h"

namespace bm::proto::pcap::pkt {

namespace {

constexpr std::array<std::string_view, kNumDecodeStatus> kStatusNames = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown",
};

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint8_t kProtoTcp = 6;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpMinHeader = 20;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Four address bytes as stored on the wire: the first byte lands in the lowest-addressed byte.
inline uint32_t wireWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline bool isVlanTag(uint16_t type) { return type == 0x8100 || type == 0x9100 || type == 0x88A8; }

// Capture time from seconds and microseconds, carrying out-of-range microseconds into the seconds
// by floor division; saturates instead of overflowing on absurd headers.
inline bm::Time captureTime(int64_t sec, int64_t usec) {
  int64_t carry = usec / 1000000;
  int64_t rem = usec % 1000000;
  if (rem < 0) {
    rem += 1000000;
    --carry;
  }
  int64_t s;
  if (__builtin_add_overflow(sec, carry, &s)) {
    s = carry < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return bm::Time::fromUnix(s, rem * 1000);
}

// Reads the TCP header at tcp (n bytes of frame in total). Answers the TCP header length, or 0
// when it is below 20 bytes or runs past the captured bytes.
inline size_t readTcp(const uint8_t* d, size_t n, size_t tcp, TcpPacket& p) {
  if (tcp + kTcpMinHeader > n) {
    return 0;
  }
  const uint8_t* t = d + tcp;
  p.Source = be16(t);
  p.Dest = be16(t + 2);
  p.Seq = be32(t + 4);
  p.AckSeq = be32(t + 8);
  p.Flags = be16(t + 12) & 0x1FF;
  size_t thl = static_cast<size_t>(t[12] >> 4) * 4;
  if (thl < kTcpMinHeader || tcp + thl > n) {
    return 0;
  }
  return thl;
}

}  // namespace

std::string_view String(PktDecodeStatus s) {
  auto i = static_cast<size_t>(s);
  return i < kStatusNames.size() ? kStatusNames[i] : kStatusNames.back();
}

PktDecodeStatus NewPacketAllocless(const PktHeader& header, std::span<const uint8_t> frame,
                                   int32_t linkType, TcpPacket& p) {
  // 1. Lengths. A cooked capture may state 16 bytes more captured than on the wire.
  if (header.caplen != header.len &&
      !(linkType == kLinkTypeLinuxSll &&
        static_cast<uint64_t>(header.caplen) == static_cast<uint64_t>(header.len) + 16)) {
    return header.caplen > header.len ? PktDecodeStatus::kLong : PktDecodeStatus::kShort;
  }
  // Every read below stays inside the captured bytes.
  const uint8_t* d = frame.data();
  const size_t n = std::min<size_t>(frame.size(), header.caplen);

  // 2, 3.
  p.Timestamp = captureTime(header.sec, header.usec);
  p.IsIPv4 = true;

  // 4. Link layer.
  size_t start = 0;
  size_t ip = 0;
  if (linkType == kLinkTypeLinuxSll) {
    for (;;) {
      if (start + 16 > n) {
        return PktDecodeStatus::kSll;
      }
      uint16_t proto = be16(d + start + 14);
      if (proto == kEtherIPv4 || proto == kEtherIPv6) {
        p.IsIPv4 = proto == kEtherIPv4;
        ip = start + 16;
        break;
      }
      if (isVlanTag(proto)) {
        start += 4;
        continue;
      }
      if (start + 20 > n) {
        return PktDecodeStatus::kSll;
      }
      uint16_t inner = be16(d + start + 18);
      if (inner != kEtherIPv4 && inner != kEtherIPv6) {
        return PktDecodeStatus::kSll;
      }
      start += 4;
    }
  } else if (linkType == kLinkTypeEthernet) {
    for (;;) {
      if (start + 14 > n) {
        return PktDecodeStatus::kEth;
      }
      uint16_t type = be16(d + start + 12);
      if (type == kEtherIPv4 || type == kEtherIPv6) {
        p.IsIPv4 = type == kEtherIPv4;
        ip = start + 14;
        break;
      }
      if (type == 0x0000) {
        ip = start + 16;
        break;
      }
      if (!isVlanTag(type)) {
        return PktDecodeStatus::kEth;
      }
      start += 4;
    }
  } else if (linkType == kLinkTypeNull) {
    if (n < 4) {
      return PktDecodeStatus::kBsd;
    }
    uint32_t family;
    std::memcpy(&family, d, sizeof family);  // host byte order
    if (family == 2) {
      p.IsIPv4 = true;
    } else if (family == 24 || family == 28 || family == 30) {
      p.IsIPv4 = false;
    } else {
      return PktDecodeStatus::kBsd;
    }
    ip = 4;
  } else {
    return PktDecodeStatus::kUnkDlt;
  }

  size_t payload_start;
  size_t payload_len;
  if (p.IsIPv4) {
    // 5. IPv4.
    if (ip + kIPv4MinHeader > n) {
      return PktDecodeStatus::kInvIp4;
    }
    const uint8_t* h = d + ip;
    if ((h[0] >> 4) != 4 || h[9] != kProtoTcp) {
      return PktDecodeStatus::kInvIp4;
    }
    p.DstAddr0 = wireWord(h + 16);
    p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0;
    p.SrcAddr0 = wireWord(h + 12);
    p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0;
    size_t ihl = static_cast<size_t>(h[0] & 0x0F) * 4;
    if (ihl < kIPv4MinHeader) {
      return PktDecodeStatus::kInvIp4;
    }
    if (ip + ihl > n) {
      return PktDecodeStatus::kInvIp4;
    }
    size_t thl = readTcp(d, n, ip + ihl, p);
    if (thl == 0) {
      return PktDecodeStatus::kInvTcp4;
    }
    size_t total = be16(h + 2);
    if (total < ihl + thl || ip + total > n) {
      return PktDecodeStatus::kInv4;
    }
    p.HeaderLen = static_cast<uint16_t>(ihl + thl);
    payload_start = ip + ihl + thl;
    payload_len = total - ihl - thl;
  } else {
    // 6. IPv6, extension headers not followed.
    if (ip + kIPv6Header > n) {
      return PktDecodeStatus::kInvIp6;
    }
    const uint8_t* h = d + ip;
    if ((h[0] >> 4) != 6 || h[6] != kProtoTcp) {
      return PktDecodeStatus::kInvIp6;
    }
    p.SrcAddr0 = wireWord(h + 8);
    p.SrcAddr1 = wireWord(h + 12);
    p.SrcAddr2 = wireWord(h + 16);
    p.SrcAddr3 = wireWord(h + 20);
    p.DstAddr0 = wireWord(h + 24);
    p.DstAddr1 = wireWord(h + 28);
    p.DstAddr2 = wireWord(h + 32);
    p.DstAddr3 = wireWord(h + 36);
    size_t thl = readTcp(d, n, ip + kIPv6Header, p);
    if (thl == 0) {
      return PktDecodeStatus::kInvTcp6;
    }
    size_t plen = be16(h + 4);
    if (plen < thl || ip + kIPv6Header + plen > n) {
      return PktDecodeStatus::kInv6;
    }
    p.HeaderLen = static_cast<uint16_t>(kIPv6Header + thl);
    payload_start = ip + kIPv6Header + thl;
    payload_len = plen - thl;
  }
  // 7. Ports, numbers and flags were converted while reading the TCP header.
  p.Payload = std::span<const uint8_t>(d + payload_start, payload_len);
  return PktDecodeStatus::kOk;
}

void TcpPacket::srcBytes(uint8_t out[16]) const {
  uint32_t w[4] = {SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3};
  std::memcpy(out, w, 16);
}

void TcpPacket::dstBytes(uint8_t out[16]) const {
  uint32_t w[4] = {DstAddr0, DstAddr1, DstAddr2, DstAddr3};
  std::memcpy(out, w, 16);
}

SavedPacket::SavedPacket(const TcpPacket& p) : packet_(p) {
  packet_.Saved = true;
  if (!p.Payload.empty()) {
    bytes_.assign(p.Payload.begin(), p.Payload.end());
    packet_.Payload = std::span<const uint8_t>(bytes_.data(), bytes_.size());
  } else {
    packet_.Payload = {};
  }
}

void SavedPacket::copyFrom(const SavedPacket& other) {
  packet_ = other.packet_;
  bytes_ = other.bytes_;
  const TcpPacket& op = other.packet_;
  if (op.Payload.empty()) {
    packet_.Payload = {};
  } else {
    auto offset = static_cast<size_t>(op.Payload.data() - other.bytes_.data());
    const bool inside = BM_INVARIANT(op.Payload.data() >= other.bytes_.data() &&
                                         offset + op.Payload.size() <= other.bytes_.size(),
                                     "a saved payload lies inside its own bytes");
    packet_.Payload = inside ? std::span<const uint8_t>(bytes_.data() + offset, op.Payload.size())
                             : std::span<const uint8_t>();
  }
  packet_.Saved = true;
}

SavedPacket::SavedPacket(const SavedPacket& other) { copyFrom(other); }

SavedPacket& SavedPacket::operator=(const SavedPacket& other) {
  if (this != &other) {
    copyFrom(other);
  }
  return *this;
}

// A vector's move keeps its heap block, so the moved packet's Payload stays valid as it is; the
// source is left empty with an empty Payload.
SavedPacket::SavedPacket(SavedPacket&& other) noexcept
    : packet_(other.packet_), bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
  other.packet_.Payload = {};
  packet_.Saved = true;
}

SavedPacket& SavedPacket::operator=(SavedPacket&& other) noexcept {
  if (this != &other) {
    packet_ = other.packet_;
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
    other.packet_.Payload = {};
    packet_.Saved = true;
  }
  return *this;
}

}  // namespace bm::proto::pcap::pkt
