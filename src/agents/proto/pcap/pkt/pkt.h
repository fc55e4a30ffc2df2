// The frame decoder: turns one captured link-layer frame (BSD loopback, Ethernet, Linux cooked
// capture; any number of VLAN tags; IPv4 or IPv6 without extension headers) into a TcpPacket, in
// place and without allocating.
//
// Threads: the decoder has no state. One capture thread decodes into its handle's one reused
// TcpPacket; the record is read on that thread while the per-frame callback runs.
//
// Ownership: a decoded TcpPacket's Payload is a view into the captured frame, valid only while the
// frame's bytes live (inside the per-frame callback for a live or file capture). Whoever keeps a
// packet longer holds it as a SavedPacket, which owns a copy of the payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"

namespace bm::proto::pcap::pkt {

// TCP flag bits of TcpPacket::Flags (the low 9 bits of the TCP header word at offset 12).
inline constexpr uint16_t kFlagFin = 0x001;
inline constexpr uint16_t kFlagSyn = 0x002;
inline constexpr uint16_t kFlagRst = 0x004;
inline constexpr uint16_t kFlagPsh = 0x008;
inline constexpr uint16_t kFlagAck = 0x010;
inline constexpr uint16_t kFlagUrg = 0x020;
inline constexpr uint16_t kFlagEce = 0x040;
inline constexpr uint16_t kFlagCwr = 0x080;
inline constexpr uint16_t kFlagNs = 0x100;

// Link-layer types the decoder knows (libpcap's DLT values).
inline constexpr int32_t kLinkTypeNull = 0;        // BSD loopback
inline constexpr int32_t kLinkTypeEthernet = 1;    // Ethernet
inline constexpr int32_t kLinkTypeLinuxSll = 113;  // Linux cooked capture v1

// The result of decoding one frame. Values above kUnknown may appear (the type is a byte); their
// name is "unknown" too.
enum class PktDecodeStatus : uint8_t {
  kOk = 0,        // "ok"
  kLong = 1,      // "long": captured length greater than the length on the wire
  kShort = 2,     // "short": cut by the snapshot length
  kSll = 3,       // "sll": cooked frame with a protocol that is not IPv4, IPv6 or a VLAN tag
  kEth = 4,       // "eth": Ethernet frame with such an ethertype
  kBsd = 5,       // "bsd": BSD loopback frame with another address family
  kUnkDlt = 6,    // "unkdlt": link-layer type other than 0, 1 and 113
  kInvIp4 = 7,    // "invip4": version, protocol or IPv4 header length not usable
  kInvTcp4 = 8,   // "invtcp4": TCP header below 20 bytes in IPv4
  kInv4 = 9,      // "inv4": IPv4 total length smaller than the headers
  kInvIp6 = 10,   // "invip6": version or next header not usable
  kInvTcp6 = 11,  // "invtcp6": TCP header below 20 bytes in IPv6
  kInv6 = 12,     // "inv6": IPv6 payload length smaller than the TCP header
  kUnknown = 13,  // "unknown": never produced by the decoder
};

// Number of named statuses (0 to 13), the size of per-status counter arrays.
inline constexpr size_t kNumDecodeStatus = 14;

// The status name; "unknown" for 13 and every greater value.
std::string_view String(PktDecodeStatus s);

// libpcap's per-frame header, without libpcap's types, so that tests can feed frames directly.
struct PktHeader {
  int64_t sec = 0;      // timestamp seconds
  int64_t usec = 0;     // timestamp microseconds (may lie outside 0..999999; carried into seconds)
  uint32_t caplen = 0;  // bytes captured
  uint32_t len = 0;     // bytes on the wire
};

// One decoded TCP segment. Addresses are four 32-bit words holding the address bytes in wire
// order (the first address byte is the lowest-addressed byte of word 0); an IPv4 address fills
// word 0 only, the others are 0. Numbers other than the addresses are in host order.
struct TcpPacket {
  uint32_t DstAddr0 = 0;
  uint32_t DstAddr1 = 0;
  uint32_t DstAddr2 = 0;
  uint32_t DstAddr3 = 0;
  uint32_t SrcAddr0 = 0;
  uint32_t SrcAddr1 = 0;
  uint32_t SrcAddr2 = 0;
  uint32_t SrcAddr3 = 0;
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;
  uint16_t HeaderLen = 0;  // IP header plus TCP header, options included
  bool IsRequest = false;  // client to server; set by the connection table, never the decoder
  bool Saved = false;      // a private copy (SavedPacket); set by the copy, never the decoder
  bool IsIPv4 = false;
  bm::Time Timestamp;                // capture time, to the nanosecond
  std::span<const uint8_t> Payload;  // view into the frame (or into a SavedPacket's bytes)

  // "a.b.c.d:port" for IPv4; "[RFC 5952 text]:port" for IPv6, an IPv4-mapped address written
  // dotted inside the brackets. Allocates (not for the per-frame path).
  std::string GetSrc() const;
  std::string GetDst() const;

  // The 16 address bytes in wire order (IPv4: the first 4, the rest 0). No allocation.
  void srcBytes(uint8_t out[16]) const;
  void dstBytes(uint8_t out[16]) const;
};

// A TcpPacket that owns its payload bytes: copying or moving it copies (or moves) the bytes and
// re-points Payload at the new owner's bytes, so a copy never refers to the capture buffer or to
// another copy. Its packet has Saved set.
//
// The packet may be changed through packet() (IsRequest, sequence numbers, ...) and its Payload
// may be narrowed to a sub-range of the owned bytes (for example to cut an overlap with data
// already seen); a Payload pointing anywhere else is a bug, caught by a debug assertion when
// copied.
class SavedPacket {
 public:
  SavedPacket() { packet_.Saved = true; }
  // Copies p and its payload bytes. Allocates once (none for an empty payload).
  explicit SavedPacket(const TcpPacket& p);

  SavedPacket(const SavedPacket& other);
  SavedPacket& operator=(const SavedPacket& other);
  SavedPacket(SavedPacket&& other) noexcept;
  SavedPacket& operator=(SavedPacket&& other) noexcept;
  ~SavedPacket() = default;

  const TcpPacket& packet() const { return packet_; }
  TcpPacket& packet() { return packet_; }
  const TcpPacket* operator->() const { return &packet_; }
  TcpPacket* operator->() { return &packet_; }
  const TcpPacket& operator*() const { return packet_; }
  TcpPacket& operator*() { return packet_; }

  // The owned bytes (the whole copied payload, whatever Payload was narrowed to).
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  // Copies other's packet and bytes, re-pointing Payload at the same offset in bytes_.
  void copyFrom(const SavedPacket& other);

  TcpPacket packet_;
  std::vector<uint8_t> bytes_;
};

// Decodes one frame into packet. header is libpcap's frame header, frame the captured bytes
// (header.caplen of them; a shorter span is treated as the captured bytes), linkType the handle's
// link-layer type. Every byte read lies within frame, and Payload never extends past its end; a
// frame whose headers, VLAN tags or stated IP length run past the captured bytes is rejected with
// the status of the layer that overruns (link layer: sll/eth/bsd; IPv4: invip4/invtcp4/inv4;
// IPv6: invip6/invtcp6/inv6). On a status other than kOk packet's contents are unspecified.
// IsRequest and Saved are never written. No allocation, lock or exception.
PktDecodeStatus NewPacketAllocless(const PktHeader& header, std::span<const uint8_t> frame,
                                   int32_t linkType, TcpPacket& packet);

}  // namespace bm::proto::pcap::pkt
