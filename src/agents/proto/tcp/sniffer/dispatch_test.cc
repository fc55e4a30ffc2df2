#include "agents/proto/tcp/sniffer/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/testkit/test_rig.h"
#include "log/log.h"
#include "testing/log_capture.h"

namespace bm::proto::tcp::sniffer {
namespace {

using testkit::clientKey;
using testkit::HandlerCall;
using testkit::Rig;
using testkit::RigOptions;
constexpr uint16_t kA = pcap::pkt::kFlagAck;
constexpr uint16_t kS = pcap::pkt::kFlagSyn;
constexpr uint16_t kF = pcap::pkt::kFlagFin;
constexpr uint16_t kR = pcap::pkt::kFlagRst;
constexpr uint16_t kP = pcap::pkt::kFlagPsh;

TEST(Ipv6Hash, BytesAndWordsAgree) {
  // Worked out by hand from the byte table of the hash: each output byte is an XOR of three
  // address bytes, the two low ones with a sum modulo 256 (the last vectors carry past 255).
  struct Vector {
    std::array<uint8_t, 16> bytes;
    uint64_t want;
  };
  const Vector vectors[] = {
      // 2001:db8::1
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 0x20010db80001},
      // ::1
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 0x000000000001},
      // fe80::1:2:3:4
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x02, 0, 0x03, 0, 0x04}, 0xfe8200020005},
      // 2001:db8:80:90:a0b0:c0d0:e0f0:102
      {{0x20, 0x01, 0x0d, 0xb8, 0x00, 0x80, 0x00, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0x01,
        0x02},
       0xe0414df891d2},
      // bytes 0x11 * i + 3
      {{0x03, 0x14, 0x25, 0x36, 0x47, 0x58, 0x69, 0x7a, 0x8b, 0x9c, 0xad, 0xbe, 0xcf, 0xe0, 0xf1,
        0x02},
       0xc7d0614a557d},
      // ffff:...:ffff
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       0xfffffffffefe},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(::testing::Message() << std::hex << v.want);
    EXPECT_EQ(ipv6hash48(v.bytes.data()), v.want);
    uint32_t w[4];
    std::memcpy(w, v.bytes.data(), 16);
    EXPECT_EQ(ipv6hash48_comp(w[0], w[1], w[2], w[3]), v.want);
  }

  // A mapped binding uses the IPv4 word: it matches IPv4 segments to 10.0.0.2:6379.
  auto mapped = parseBindings({"[::ffff:10.0.0.2]:6379"}).value();
  EXPECT_EQ(bindingKey(mapped[0]), uint64_t{testkit::kServerAddr} << 16 | 6379);
}

// One scenario over crafted segments: its events, the handler calls and a final check.
struct Case {
  std::string name;
  RigOptions opts;
  std::function<void(Rig&)> run;
  std::string events;
  std::string calls;  // empty: not checked
  std::function<void(Rig&)> check;
};

TEST(Dispatch, Table) {
  std::vector<Case> cases = {
      {"client SYN opens with OpenSyn",
       {},
       [](Rig& r) { r.c(1, 1000, 0, "", kS); },
       "OpenSyn",
       "resp() clear",
       [](Rig& r) {
         auto c = r.sniffer->find(clientKey(1));
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->nextSequenceNumber, 1001u);  // a SYN sets it and is not kept
         EXPECT_TRUE(c->request.packets.empty());
       }},
      {"server SYN-ACK of an unknown connection opens with OpenNoSyn",
       {},
       [](Rig& r) { r.s(1, 5000, 1001, "", kS | kA); },
       "OpenNoSyn",
       "",
       {}},
      {"client SYN with payload opens with OpenNoSyn",
       {},
       [](Rig& r) { r.c(1, 1000, 0, "x", kS); },
       "OpenNoSyn",
       "",
       {}},
      {"server data of an unknown connection makes none",
       {},
       [](Rig& r) { r.s(1, 5000, 1001, "+OK\r\n"); },
       "",
       "",
       [](Rig& r) { EXPECT_EQ(r.sniffer->connTracked(), 0u); }},
      {"client bare ACK of an unknown connection makes none",
       {},
       [](Rig& r) { r.c(1, 1000, 5000, "", kA); },
       "",
       "",
       [](Rig& r) { EXPECT_EQ(r.sniffer->connTracked(), 0u); }},
      {"client payload opens with OpenNoSyn and is decoded",
       {},
       [](Rig& r) { r.c(1, 1000, 5000, "PING"); },
       "OpenNoSyn",
       "resp() reset req(PING)",
       {}},
      {"a full table evicts the least recently used first",
       {.maxConn = 2},
       [](Rig& r) {
         r.c(1, 1000, 5000, "a");
         r.c(2, 1000, 5000, "b");
         r.c(1, 1001, 5000, "a");  // 2 is now the least recently used
         r.c(3, 1000, 5000, "c");
       },
       "OpenNoSyn OpenNoSyn CloseLru OpenNoSyn",
       "",
       [](Rig& r) {
         EXPECT_EQ(r.sniffer->find(clientKey(2)), nullptr);
         EXPECT_NE(r.sniffer->find(clientKey(1)), nullptr);
         EXPECT_NE(r.sniffer->find(clientKey(3)), nullptr);
       }},
      {"a bare ACK refreshes the use order after client payload",
       {.maxConn = 2},
       [](Rig& r) {
         r.c(1, 1000, 5000, "a");
         r.c(2, 1000, 5000, "b");
         r.c(1, 1001, 5000, "", kA);  // last payload of 1 came from the client
         r.c(3, 1000, 5000, "c");
       },
       "OpenNoSyn OpenNoSyn CloseLru OpenNoSyn",
       "",
       [](Rig& r) {
         EXPECT_EQ(r.sniffer->find(clientKey(2)), nullptr);
         EXPECT_NE(r.sniffer->find(clientKey(1)), nullptr);
       }},
      {"a bare ACK does not refresh after server payload",
       {.maxConn = 2},
       [](Rig& r) {
         r.c(1, 1000, 5000, "a");
         r.c(2, 1000, 5000, "b");
         r.s(1, 5000, 1001, "+OK\r\n");  // refreshes 1, but its last payload is the server's
         r.c(2, 1001, 5000, "b");
         r.c(1, 1001, 5005, "", kA);
         r.c(3, 1000, 5000, "c");
       },
       "OpenNoSyn OpenNoSyn CloseLru OpenNoSyn",
       "",
       [](Rig& r) {
         EXPECT_EQ(r.sniffer->find(clientKey(1)), nullptr);
         EXPECT_NE(r.sniffer->find(clientKey(2)), nullptr);
       }},
      {"FIN and RST together count as FIN",
       {},
       [](Rig& r) {
         r.c(1, 1000, 5000, "a");
         r.s(1, 5000, 1001, "", kF | kR | kA);
       },
       "OpenNoSyn CloseFin",
       "",
       [](Rig& r) { EXPECT_EQ(r.sniffer->connTracked(), 0u); }},
      {"RST alone",
       {},
       [](Rig& r) {
         r.c(1, 1000, 5000, "a");
         r.c(1, 1001, 5000, "", kR);
       },
       "OpenNoSyn CloseRst",
       "",
       {}},
      {"FIN with payload: decoded, then closed",
       {},
       [](Rig& r) {
         r.c(1, 1000, 5000, "GET a\r\n");
         r.c(1, 1007, 5000, "GET b\r\n", kF | kA | kP);
       },
       "OpenNoSyn CloseFin",
       "resp() reset req(GET a\r\n) req(GET b\r\n) resp() clear",
       {}},
      {"FIN or RST of an unknown connection does nothing",
       {},
       [](Rig& r) { r.c(1, 1000, 5000, "x", kF | kA); },
       "",
       "",
       {}},
      {"two ports are two connections",
       {},
       [](Rig& r) {
         r.c(1, 1000, 5000, "a");
         r.c(2, 1000, 5000, "a");
       },
       "OpenNoSyn OpenNoSyn",
       "",
       [](Rig& r) { EXPECT_EQ(r.sniffer->connTracked(), 2u); }},
      {"auto mode moves a connection to its task on NeedMore",
       {.mode = CapSyncMode::kAuto},
       [](Rig& r) {
         r.log.setScript([](const HandlerCall& c) {
           return c.bytes.ends_with("\r\n") ? DecoderResponse::DecoderConsumed
                                            : DecoderResponse::DecoderNeedMore;
         });
         r.c(1, 1000, 5000, "GET ");
         auto conn = r.sniffer->find(clientKey(1));
         EXPECT_EQ(conn->syncStatus.load(), kStatusAsync);
         EXPECT_EQ(r.sniffer->activeAsyncConns(), 1);
         r.c(1, 1004, 5000, "k\r\n");  // through the queue
         r.s(1, 5000, 1007, "$-1\r\n");
         r.idle();
       },
       "OpenNoSyn",
       "resp() reset req(GET ) req(GET k\r\n) req() resp($-1\r\n)",
       {}},
      {"async mode switches at the first segment",
       {.mode = CapSyncMode::kAsync},
       [](Rig& r) {
         r.c(1, 1000, 5000, "PING\r\n");
         r.idle();
         EXPECT_EQ(r.sniffer->find(clientKey(1))->syncStatus.load(), kStatusAsync);
       },
       "OpenNoSyn",
       "resp() reset req(PING\r\n)",
       {}},
      {"GiveUp disables the connection and reports Encrypted",
       {},
       [](Rig& r) {
         r.log.setScript([](const HandlerCall&) { return DecoderResponse::DecoderGiveUp; });
         r.c(1, 1000, 5000, "\x16\x03\x01");
         r.c(1, 1003, 5000, "more");
       },
       "OpenNoSyn Encrypted",
       "resp() reset req(\x16\x03\x01)",
       [](Rig& r) {
         EXPECT_EQ(r.sniffer->find(clientKey(1))->syncStatus.load(), kStatusSyncDisabled);
       }},
  };
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r(tc.opts);
    tc.run(r);
    EXPECT_EQ(r.drainEvents(), tc.events);
    if (tc.check) {
      tc.check(r);
    }
    if (!tc.calls.empty()) {
      r.sniffer->closeAll();
      r.idle();
      std::string got = r.log.summary();
      EXPECT_TRUE(got.starts_with(tc.calls)) << got;
    }
  }
}

TEST(Dispatch, ByteTotalsCountEverySegment) {
  Rig r;
  uint64_t req0 = totalRequestBytes.load();
  uint64_t resp0 = totalResponseBytes.load();
  uint64_t seen0 = decoderFailures.load();
  r.s(1, 5000, 1001, "+OK\r\n");  // unknown connection: counted all the same
  r.c(1, 1000, 5000, "abc");
  r.c(1, 1003, 5000, "", kA);
  EXPECT_EQ(totalRequestBytes.load() - req0, 40u + 3 + 40);
  EXPECT_EQ(totalResponseBytes.load() - resp0, 40u + 5);
  EXPECT_EQ(requestSeen.load(), 1u);
  EXPECT_EQ(decoderFailures.load(), seen0);
}

// The table's note on a missing connection is a plain line: written at INFO with the level name
// and process id, like every ordinary line.
TEST(Dispatch, MissingConnectionNoteIsAPlainLine) {
  Rig r;
  bm::testkit::LogCapture log(bm::log::INFO);
  r.sniffer->disposeConnection(clientKey(9), false, false);
  EXPECT_EQ(log.lines->bareLines(),
            std::vector<std::string>{"[INFO] pid[" + std::to_string(::getpid()) +
                                     "] disposeConnection failed for key " +
                                     std::to_string(clientKey(9))});
}

TEST(Dispatch, DecoderFailureDisablesOnlyItsConnection) {
  for (CapSyncMode mode : {CapSyncMode::kSync, CapSyncMode::kAsync}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Rig r({.mode = mode});
    r.log.setScript([](const HandlerCall& c) -> DecoderResponse {
      if (c.conn == 1 && c.bytes == "BOOM") {
        throw std::runtime_error("decoder broke");
      }
      return DecoderResponse::DecoderConsumed;
    });
    uint64_t failures = decoderFailures.load();
    r.c(1, 1000, 5000, "BOOM");
    r.idle();
    r.c(1, 1004, 5000, "after");  // no longer decoded
    r.c(2, 1000, 5000, "fine");   // another connection still is
    r.idle();
    EXPECT_EQ(decoderFailures.load() - failures, 1u);
    auto c1 = r.sniffer->find(clientKey(1));
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->syncStatus.load(),
              mode == CapSyncMode::kSync ? kStatusSyncDisabled : kStatusAsyncDisabled);
    std::string got = r.log.summary();
    EXPECT_EQ(got.find("after"), std::string::npos) << got;
    EXPECT_NE(got.find("req(fine)"), std::string::npos) << got;
    EXPECT_EQ(r.drainEvents(), "OpenNoSyn OpenNoSyn");
    // Closing the failed connection still works and ends its task.
    r.c(1, 1009, 5000, "", kF | kA);
    r.idle();
    EXPECT_EQ(c1->syncStatus.load(), kStatusClosed);
  }
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer
