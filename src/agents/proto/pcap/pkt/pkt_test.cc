#include "agents/proto/pcap/pkt/pkt.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/proto/pcap/fixture/fixture.h"

// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace bm::proto::pcap::pkt {
namespace {

using fixture::buildFrame;
using fixture::TcpFrame;
using S = PktDecodeStatus;

PktHeader headerFor(const std::vector<uint8_t>& b) {
  auto n = static_cast<uint32_t>(b.size());
  return PktHeader{1700000000, 250000, n, n};
}

TcpFrame eth4(std::string payload = "PING\r\n") {
  TcpFrame f;
  f.payload = std::move(payload);
  return f;
}

TcpFrame ip6(int32_t link, std::string payload = "PING\r\n") {
  TcpFrame f;
  f.linkType = link;
  f.src = "2001:db8::1";
  f.dst = "2001:db8::2";
  f.payload = std::move(payload);
  return f;
}

TcpFrame withLink(TcpFrame f, int32_t link) {
  f.linkType = link;
  return f;
}

template <typename F>
TcpFrame edit(TcpFrame f, F fn) {
  fn(f);
  return f;
}

struct FrameCase {
  const char* name;
  TcpFrame frame;
  S want;
  std::function<void(std::vector<uint8_t>&)> mutate;  // raw edits after building
  int64_t capMinusLen = 0;                            // header.len = caplen - this
  std::optional<int32_t> linkType;                    // decoder's link type, else the frame's
  int wantHeaderLen = -1;
  int wantPayloadLen = -1;
  std::optional<bool> wantIPv4;
};

TEST(NewPacketAllocless, DecodesOrRejectsCraftedFrames) {
  const std::vector<FrameCase> cases = {
      {"ethernet ipv4", eth4(), S::kOk, nullptr, 0, {}, 40, 6, true},
      {"padded 60-byte ethernet frame: padding is not payload",
       edit(eth4(""), [](TcpFrame& f) { f.padTo = 60; }),
       S::kOk,
       nullptr,
       0,
       {},
       40,
       0,
       true},
      {"cooked capture caplen = len + 16",
       withLink(eth4(), kLinkTypeLinuxSll),
       S::kOk,
       nullptr,
       16,
       {},
       40,
       6,
       true},
      {"ethernet caplen = len + 16 is long", eth4(), S::kLong, nullptr, 16},
      {"cooked caplen = len + 1 is long", withLink(eth4(), kLinkTypeLinuxSll), S::kLong, nullptr,
       1},
      {"short ethernet", eth4(), S::kShort, nullptr, -1},
      {"short cooked", withLink(eth4(), kLinkTypeLinuxSll), S::kShort, nullptr, -1},
      {"short bsd", withLink(eth4(), kLinkTypeNull), S::kShort, nullptr, -1},
      {"short unknown link type", eth4(), S::kShort, nullptr, -1, 101},
      {"two stacked 0x8100 tags",
       edit(eth4(),
            [](TcpFrame& f) {
              f.vlans = {0x8100, 0x8100};
            }),
       S::kOk,
       [](std::vector<uint8_t>& b) { ASSERT_EQ(b[22] >> 4, 4); },
       0,
       {},
       40,
       6,
       true},
      {"mixed 0x88a8 0x9100 0x8100 tags ipv6",
       edit(ip6(kLinkTypeEthernet),
            [](TcpFrame& f) {
              f.vlans = {0x88A8, 0x9100, 0x8100};
            }),
       S::kOk,
       nullptr,
       0,
       {},
       60,
       6,
       false},
      {"cooked with a tag, ipv6",
       edit(ip6(kLinkTypeLinuxSll), [](TcpFrame& f) { f.vlans = {0x8100}; }),
       S::kOk,
       nullptr,
       0,
       {},
       60,
       6,
       false},
      {"cooked unknown protocol with IPv4 at offset 18 skips 4 bytes",
       edit(withLink(eth4(), kLinkTypeLinuxSll), [](TcpFrame& f) { f.vlans = {0x8100}; }),
       S::kOk,
       [](std::vector<uint8_t>& b) { b[14] = 0x00, b[15] = 0x04; },
       0,
       {},
       40,
       6,
       true},
      {"cooked unknown protocol", withLink(eth4(), kLinkTypeLinuxSll), S::kSll,
       [](std::vector<uint8_t>& b) { b[14] = 0x08, b[15] = 0x06; }},
      {"ethernet arp", eth4(), S::kEth,
       [](std::vector<uint8_t>& b) { b[12] = 0x08, b[13] = 0x06; }},
      {"ethertype 0 puts IPv4 at offset 16",
       eth4(),
       S::kOk,
       [](std::vector<uint8_t>& b) {
         b[12] = 0, b[13] = 0;
         b.insert(b.begin() + 14, {0xAA, 0xBB});
       },
       0,
       {},
       40,
       6,
       true},
      {"bsd family 2", withLink(eth4(), kLinkTypeNull), S::kOk, nullptr, 0, {}, 40, 6, true},
      {"bsd family 28 is ipv6",
       edit(ip6(kLinkTypeNull), [](TcpFrame& f) { f.bsdFamily = 28; }),
       S::kOk,
       nullptr,
       0,
       {},
       60,
       6,
       false},
      {"bsd family 24 is ipv6",
       edit(ip6(kLinkTypeNull), [](TcpFrame& f) { f.bsdFamily = 24; }),
       S::kOk,
       nullptr,
       0,
       {},
       60,
       6,
       false},
      {"bsd family 17",
       edit(withLink(eth4(), kLinkTypeNull), [](TcpFrame& f) { f.bsdFamily = 17; }), S::kBsd},
      {"link type 101", eth4(), S::kUnkDlt, nullptr, 0, 101},
      {"ipv4 version 5", edit(eth4(), [](TcpFrame& f) { f.ipVersion = 5; }), S::kInvIp4},
      {"ipv4 udp", edit(eth4(), [](TcpFrame& f) { f.ipProto = 17; }), S::kInvIp4},
      {"ipv4 header length 16", edit(eth4(), [](TcpFrame& f) { f.ihlWords = 4; }), S::kInvIp4},
      {"ipv4 tcp offset 4", edit(eth4(), [](TcpFrame& f) { f.tcpOffsetWords = 1; }), S::kInvTcp4},
      {"ipv4 total length below headers", edit(eth4(), [](TcpFrame& f) { f.ipLength = 39; }),
       S::kInv4},
      {"ipv4 total length past captured bytes", edit(eth4(), [](TcpFrame& f) { f.ipLength = 47; }),
       S::kInv4},
      {"ipv4 options",
       edit(eth4(),
            [](TcpFrame& f) {
              f.ipOptions = {1, 1, 1, 1};
              f.tcpOptions = {2, 4, 5, 0xb4, 1, 1, 1, 1, 1, 1, 1, 0};
            }),
       S::kOk,
       nullptr,
       0,
       {},
       56,
       6,
       true},
      {"ipv6", ip6(kLinkTypeEthernet), S::kOk, nullptr, 0, {}, 60, 6, false},
      {"ipv6 hop-by-hop header", edit(ip6(kLinkTypeEthernet), [](TcpFrame& f) { f.ipProto = 0; }),
       S::kInvIp6},
      {"ipv6 ethertype with an ipv4 packet", eth4(), S::kInvIp6,
       [](std::vector<uint8_t>& b) { b[12] = 0x86, b[13] = 0xDD; }},
      {"ipv6 tcp offset 4", edit(ip6(kLinkTypeEthernet), [](TcpFrame& f) { f.tcpOffsetWords = 1; }),
       S::kInvTcp6},
      {"ipv6 payload length below tcp header",
       edit(ip6(kLinkTypeEthernet), [](TcpFrame& f) { f.ipLength = 19; }), S::kInv6},
      {"ipv6 payload length past captured bytes",
       edit(ip6(kLinkTypeEthernet), [](TcpFrame& f) { f.ipLength = 27; }), S::kInv6},
      {"ipv6 tcp options and padding",
       edit(ip6(kLinkTypeEthernet, ""),
            [](TcpFrame& f) {
              f.tcpOptions = {1, 1, 1, 1};
              f.padTo = 120;
            }),
       S::kOk,
       nullptr,
       0,
       {},
       64,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = buildFrame(c.frame);
    if (c.mutate) {
      c.mutate(b);
    }
    PktHeader h = headerFor(b);
    h.len = static_cast<uint32_t>(h.caplen - c.capMinusLen);
    TcpPacket p;
    S got = NewPacketAllocless(h, b, c.linkType.value_or(c.frame.linkType), p);
    EXPECT_EQ(String(got), String(c.want));
    if (got != S::kOk || c.want != S::kOk) {
      continue;
    }
    EXPECT_EQ(p.HeaderLen, c.wantHeaderLen);
    EXPECT_EQ(static_cast<int>(p.Payload.size()), c.wantPayloadLen);
    EXPECT_EQ(p.IsIPv4, c.wantIPv4.value());
    EXPECT_EQ(std::string(p.Payload.begin(), p.Payload.end()), c.frame.payload);
    EXPECT_EQ(p.Source, c.frame.sport);
    EXPECT_EQ(p.Dest, c.frame.dport);
    EXPECT_GE(p.Payload.data(), b.data());
    EXPECT_LE(p.Payload.data() + p.Payload.size(), b.data() + b.size());
  }
}

TEST(NewPacketAllocless, FillsEveryField) {
  struct Want {
    const char* name;
    TcpFrame frame;
    uint32_t src[4];
    uint32_t dst[4];
  };
  TcpFrame v4;
  v4.src = "192.168.1.20";
  v4.dst = "10.0.0.7";
  v4.sport = 6379;
  v4.dport = 51234;
  v4.seq = 0x89ABCDEF;
  v4.ack = 0x01234567;
  v4.flags = 0x1FF;
  v4.payload = "+PONG\r\n";
  TcpFrame v6 = v4;
  v6.linkType = kLinkTypeLinuxSll;
  v6.src = "2001:db8::1";
  v6.dst = "::ffff:10.0.0.5";
  v6.flags = kFlagSyn | kFlagAck | kFlagNs;
  // Wire order: the first address byte is the lowest-addressed byte of the word.
  auto w = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) -> uint32_t {
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t out;
    std::memcpy(&out, bytes, 4);
    return out;
  };
  const Want wants[] = {
      {"ipv4", v4, {w(192, 168, 1, 20), 0, 0, 0}, {w(10, 0, 0, 7), 0, 0, 0}},
      {"ipv6",
       v6,
       {w(0x20, 0x01, 0x0d, 0xb8), 0, 0, w(0, 0, 0, 1)},
       {0, 0, w(0, 0, 0xff, 0xff), w(10, 0, 0, 5)}},
  };
  for (const auto& c : wants) {
    SCOPED_TRACE(c.name);
    auto b = buildFrame(c.frame);
    TcpPacket p;
    p.IsRequest = true;
    p.Saved = true;
    ASSERT_EQ(NewPacketAllocless(headerFor(b), b, c.frame.linkType, p), S::kOk);
    uint32_t src[4] = {p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3};
    uint32_t dst[4] = {p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(src[i], c.src[i]) << i;
      EXPECT_EQ(dst[i], c.dst[i]) << i;
    }
    EXPECT_EQ(p.Seq, c.frame.seq);
    EXPECT_EQ(p.AckSeq, c.frame.ack);
    EXPECT_EQ(p.Flags, c.frame.flags);
    EXPECT_EQ(p.Source, 6379);
    EXPECT_EQ(p.Dest, 51234);
    EXPECT_TRUE(p.IsRequest) << "the decoder never writes IsRequest";
    EXPECT_TRUE(p.Saved) << "the decoder never writes Saved";
    EXPECT_EQ(p.Timestamp.unixSeconds(), 1700000000);
    EXPECT_EQ(p.Timestamp.nanosecond(), 250000000);
  }
}

TEST(NewPacketAllocless, CarriesMicrosecondsIntoSeconds) {
  struct Case {
    int64_t sec, usec, wantSec;
    int32_t wantNsec;
  };
  const Case cases[] = {
      {100, 1500000, 101, 500000000}, {100, 0, 100, 0},
      {100, 999999, 100, 999999000},  {100, -1, 99, 999999000},
      {0, -2500000, -3, 500000000},
  };
  auto b = buildFrame(eth4());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sec << " s " << c.usec << " us");
    PktHeader h = headerFor(b);
    h.sec = c.sec;
    h.usec = c.usec;
    TcpPacket p;
    ASSERT_EQ(NewPacketAllocless(h, b, kLinkTypeEthernet, p), S::kOk);
    EXPECT_EQ(p.Timestamp.unixSeconds(), c.wantSec);
    EXPECT_EQ(p.Timestamp.nanosecond(), c.wantNsec);
  }
}

// A frame that libpcap hands over complete (caplen == len) but whose headers, tags or stated IP
// length run past its end is rejected with the status of the layer that overruns, at every cut.
TEST(NewPacketAllocless, RejectsEveryTruncationWithTheOverrunningLayer) {
  struct Layered {
    const char* name;
    TcpFrame frame;
    S link, ip, tcp, length;
  };
  TcpFrame opts = eth4();
  opts.vlans = {0x8100, 0x88A8};
  opts.ipOptions = {1, 1, 1, 1};
  opts.tcpOptions = {1, 1, 1, 1, 1, 1, 1, 1};
  const Layered cases[] = {
      {"ethernet ipv4", opts, S::kEth, S::kInvIp4, S::kInvTcp4, S::kInv4},
      {"cooked ipv4", withLink(opts, kLinkTypeLinuxSll), S::kSll, S::kInvIp4, S::kInvTcp4,
       S::kInv4},
      {"bsd ipv4", withLink(eth4(), kLinkTypeNull), S::kBsd, S::kInvIp4, S::kInvTcp4, S::kInv4},
      {"ethernet ipv6", edit(ip6(kLinkTypeEthernet), [](TcpFrame& f) { f.vlans = {0x9100}; }),
       S::kEth, S::kInvIp6, S::kInvTcp6, S::kInv6},
      {"cooked ipv6", ip6(kLinkTypeLinuxSll), S::kSll, S::kInvIp6, S::kInvTcp6, S::kInv6},
      {"bsd ipv6", ip6(kLinkTypeNull), S::kBsd, S::kInvIp6, S::kInvTcp6, S::kInv6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto full = buildFrame(c.frame);
    const size_t ip = fixture::ipOffset(c.frame);
    const bool v6 = !c.frame.src.empty() && c.frame.src.find(':') != std::string::npos;
    const size_t ihl = v6 ? 40 : 20 + c.frame.ipOptions.size();
    const size_t tcp_end = ip + ihl + 20 + c.frame.tcpOptions.size();
    for (size_t cut = 0; cut < full.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut);
      // A heap copy of exactly `cut` bytes, so that ASan sees any read past the end.
      std::vector<uint8_t> b(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
      S want = cut < ip ? c.link : cut < ip + ihl ? c.ip : cut < tcp_end ? c.tcp : c.length;
      // The link header of a cooked frame with a tag is read in two steps; a cut inside the
      // last 4 bytes before the IP header still belongs to the link layer.
      TcpPacket p;
      EXPECT_EQ(String(NewPacketAllocless(headerFor(b), b, c.frame.linkType, p)), String(want));
    }
    TcpPacket p;
    EXPECT_EQ(NewPacketAllocless(headerFor(full), full, c.frame.linkType, p), S::kOk);
  }
}

TEST(PktDecodeStatus, Names) {
  const std::pair<int, const char*> cases[] = {
      {0, "ok"},      {1, "long"},     {2, "short"},    {3, "sll"},
      {4, "eth"},     {5, "bsd"},      {6, "unkdlt"},   {7, "invip4"},
      {8, "invtcp4"}, {9, "inv4"},     {10, "invip6"},  {11, "invtcp6"},
      {12, "inv6"},   {13, "unknown"}, {14, "unknown"}, {255, "unknown"},
  };
  for (const auto& [v, name] : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(String(static_cast<PktDecodeStatus>(v)), name);
  }
}

TEST(TcpPacket, AddressTexts) {
  struct Case {
    std::string src, dst;
    const char *wantSrc, *wantDst;
  };
  const Case cases[] = {
      {"192.168.1.20", "10.0.0.7", "192.168.1.20:40000", "10.0.0.7:6379"},
      {"::1", "::ffff:10.0.0.5", "[::1]:40000", "[10.0.0.5]:6379"},
      {"::102:304", "2001:db8:0:0:1:0:0:1", "[::102:304]:40000", "[2001:db8::1:0:0:1]:6379"},
      {"fe80::fc:ff:fe00:1", "2001:0db8:0000:0000:0000:0000:0002:0001",
       "[fe80::fc:ff:fe00:1]:40000", "[2001:db8::2:1]:6379"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    TcpFrame f;
    f.src = c.src;
    f.dst = c.dst;
    auto b = buildFrame(f);
    TcpPacket p;
    ASSERT_EQ(NewPacketAllocless(headerFor(b), b, f.linkType, p), S::kOk);
    EXPECT_EQ(p.GetSrc(), c.wantSrc);
    EXPECT_EQ(p.GetDst(), c.wantDst);
  }
}

// A saved copy owns its bytes: copies and moves re-point Payload at the new owner's bytes, keeping
// a narrowed Payload's place; nothing refers to the frame or to another copy afterwards.
TEST(SavedPacket, CopiesAndMovesOwnTheirBytes) {
  auto frame = std::make_unique<std::vector<uint8_t>>(buildFrame(eth4("*1\r\n$4\r\nPING\r\n")));
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(headerFor(*frame), *frame, kLinkTypeEthernet, p), S::kOk);
  SavedPacket saved(p);
  frame.reset();  // the capture buffer is gone
  auto text = [](const SavedPacket& s) {
    return std::string(s->Payload.begin(), s->Payload.end());
  };
  auto inside = [](const SavedPacket& s) {
    return s->Payload.empty() ||
           (s->Payload.data() >= s.bytes().data() &&
            s->Payload.data() + s->Payload.size() <= s.bytes().data() + s.bytes().size());
  };
  EXPECT_TRUE(saved->Saved);
  EXPECT_EQ(text(saved), "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(saved->Seq, p.Seq);

  saved->Payload = saved->Payload.subspan(4);  // drop an overlap already seen
  SavedPacket copy(saved);
  SavedPacket assigned;
  assigned = copy;
  SavedPacket moved(std::move(copy));
  SavedPacket move_assigned;
  move_assigned = std::move(assigned);
  std::vector<SavedPacket> grown;
  for (int i = 0; i < 20; ++i) {
    grown.push_back(saved);  // reallocation moves and copies elements
  }
  saved = saved;  // self-assignment keeps the bytes
  const SavedPacket* all[] = {&saved, &moved, &move_assigned, &grown.front(), &grown.back()};
  for (const SavedPacket* s : all) {
    EXPECT_EQ(text(*s), "$4\r\nPING\r\n");
    EXPECT_TRUE(inside(*s));
    EXPECT_TRUE((*s)->Saved);
  }
  EXPECT_NE(moved->Payload.data(), saved->Payload.data());
  // Moved-from packets are empty by contract; reading them is the point of the check.
  EXPECT_TRUE(copy->Payload.empty());      // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(assigned->Payload.empty());  // NOLINT(bugprone-use-after-move)
  // Changing one copy's bytes never shows in another.
  grown.clear();
  EXPECT_EQ(text(moved), "$4\r\nPING\r\n");
}

TEST(SavedPacket, EmptyPayload) {
  TcpPacket p;
  p.Seq = 9;
  SavedPacket s(p);
  SavedPacket c = s;
  EXPECT_TRUE(c->Payload.empty());
  EXPECT_TRUE(c->Saved);
  EXPECT_EQ(c->Seq, 9u);
}

}  // namespace
}  // namespace bm::proto::pcap::pkt
