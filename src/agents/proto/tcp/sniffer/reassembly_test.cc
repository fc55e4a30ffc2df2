#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/connection.h"
#include "agents/proto/tcp/sniffer/testkit/test_rig.h"

namespace bm::proto::tcp::sniffer {
namespace {

using testkit::clientKey;
using testkit::HandlerCall;
using testkit::Rig;
using testkit::RigOptions;
constexpr uint16_t kA = pcap::pkt::kFlagAck;
constexpr uint16_t kF = pcap::pkt::kFlagFin;

DecoderResponse needMoreUntilCrlf(const HandlerCall& c) {
  return c.bytes.ends_with("\r\n") ? DecoderResponse::DecoderConsumed
                                   : DecoderResponse::DecoderNeedMore;
}

std::vector<uint32_t> seqs(const tcpStream& s) {
  std::vector<uint32_t> out;
  for (const SavedPacket& p : s.packets) {
    out.push_back(p->Seq);
  }
  return out;
}

struct Case {
  std::string name;
  RigOptions opts;
  std::function<void(Rig&)> run;
  std::string calls;  // the whole call record
};

TEST(Reassembly, EdgeCases) {
  std::vector<Case> cases = {
      {"single-segment request consumed without copy; response with its own time",
       {},
       [](Rig& r) {
         r.log.setScript([](const HandlerCall& c) {
           // The first segment is read in place, not copied.
           if (c.hasReader) {
             EXPECT_EQ(c.segments, 1u);
           }
           return DecoderResponse::DecoderConsumed;
         });
         r.c(1, 1000, 5000, "PING\r\n");
         auto conn = r.sniffer->find(clientKey(1));
         EXPECT_TRUE(conn->request.packets.empty());
         EXPECT_EQ(conn->nextSequenceNumber, 1006u);
         r.clock.advance(kMillisecond);
         Time server_time = r.clock.now();
         r.s(1, 5000, 1006, "+PONG\r\n");
         auto calls = r.log.calls();
         EXPECT_EQ(calls.back().t, server_time);
       },
       "resp() reset req(PING\r\n) resp(+PONG\r\n)"},
      {"three-segment request flushed by the response that acknowledges it all",
       {},
       [](Rig& r) {
         r.log.setScript(needMoreUntilCrlf);
         r.c(1, 100, 5000, "AAA");
         r.c(1, 103, 5000, "BBB");
         r.clock.advance(kMillisecond);
         Time third = r.clock.now();
         r.c(1, 106, 5000, "C\r\n");
         r.s(1, 5000, 109, "+OK\r\n");
         auto calls = r.log.calls();
         ASSERT_GE(calls.size(), 4u);
         EXPECT_EQ(calls[3].segments, 3u);
         EXPECT_EQ(calls[3].t, third);
       },
       "resp() reset req(AAA) req(AAABBBC\r\n) req() resp(+OK\r\n)"},
      {"an acknowledgment of part of the buffered request",
       {},
       [](Rig& r) {
         r.c(1, 90, 4000, "X\r\n");  // consumed
         r.s(1, 4000, 93, "+1\r\n");
         r.log.setScript(needMoreUntilCrlf);
         r.c(1, 100, 5000, "AAA");
         r.c(1, 103, 5000, "BBB");
         r.c(1, 106, 5000, "C\r\n");
         r.s(1, 5000, 106, "+OK\r\n");  // covers only AAABBB: unexpected, dropped
         EXPECT_TRUE(r.sniffer->find(clientKey(1))->response.packets.empty());
       },
       "resp() reset req(X\r\n) resp(+1\r\n) reset req(AAA) req(AAABBBC\r\n) req() resp() "
       "resp() reset"},
      {"out of order, duplicate, and a segment before the first",
       {},
       [](Rig& r) {
         r.log.setScript([](const HandlerCall&) { return DecoderResponse::DecoderNeedMore; });
         r.c(1, 10, 5000, "aaaaaaaaaa");
         r.c(1, 30, 5000, "cccccccccc");
         r.c(1, 20, 5000, "bbbbbbbbbb");
         auto conn = r.sniffer->find(clientKey(1));
         EXPECT_EQ(seqs(conn->request), (std::vector<uint32_t>{10, 20, 30}));
         r.c(1, 20, 5000, "bbbbbbbbbb");  // duplicate
         EXPECT_EQ(seqs(conn->request), (std::vector<uint32_t>{10, 20, 30}));
         r.c(1, 5, 5000, "xxxxx");  // before the first: flush, clear, new message at 5
         EXPECT_EQ(seqs(conn->request), (std::vector<uint32_t>{5}));
       },
       "resp() reset req(aaaaaaaaaa) req(aaaaaaaaaabbbbbbbbbbcccccccccc) req() resp() clear "
       "req(xxxxx)"},
      {"a duplicate of the last segment of an emptied stream is dropped",
       {},
       [](Rig& r) {
         r.c(1, 10, 5000, "a\r\n");
         r.c(1, 10, 5000, "a\r\n");
       },
       "resp() reset req(a\r\n)"},
      {"stream-length limit pushes the readable part first",
       {.streamLengthLimit = 3},
       [](Rig& r) {
         r.log.setScript([](const HandlerCall&) { return DecoderResponse::DecoderNeedMore; });
         r.c(1, 1, 5000, "1");
         r.c(1, 2, 5000, "2");
         r.c(1, 3, 5000, "3");
         r.c(1, 4, 5000, "4");
         EXPECT_EQ(seqs(r.sniffer->find(clientKey(1))->request), (std::vector<uint32_t>{4}));
       },
       "resp() reset req(1) req(123) req() req(4)"},
  };
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r(tc.opts);
    tc.run(r);
    EXPECT_EQ(r.log.summary(), tc.calls);
  }
}

// A stream of `readable` contiguous segments, a gap, then `after` contiguous segments.
void fillWithGap(tcpStream& s, int readable, int after) {
  static const std::string kByte = "x";
  uint32_t seq = 100;
  for (int i = 0; i < readable + after; i++) {
    if (i == readable) {
      seq += 50;
    }
    TcpPacket p;
    p.Seq = seq;
    p.AckSeq = 7;
    p.IsRequest = true;
    p.Payload = {reinterpret_cast<const uint8_t*>(kByte.data()), 1};
    s.packets.emplace_back(p);
    seq += 1;
  }
}

TEST(Reassembly, PartialPayloadGapRule) {
  struct {
    int after;
    int answer;
    size_t left;
    std::string calls;
  } cases[] = {
      {16, 0, 18, "req(xx)"},
      {17, 1, 17, "req(xx) req() req(xxxxxxxxxxxxxxxxx)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.after);
    Rig r;
    r.c(1, 1, 5000, "z\r\n");  // makes the connection
    r.log.setScript([](const HandlerCall&) { return DecoderResponse::DecoderNeedMore; });
    r.log.clear();
    auto conn = r.sniffer->find(clientKey(1));
    fillWithGap(conn->request, 2, tc.after);
    EXPECT_EQ(conn->_sendPartialPayload(true, false, false), tc.answer);
    EXPECT_EQ(conn->request.packets.size(), tc.left);
    EXPECT_EQ(r.log.summary(), tc.calls);
  }
}

TEST(AsyncTask, ForcedFlushAfterTwelvePointSixSeconds) {
  Rig r({.mode = CapSyncMode::kAsync});
  r.log.setScript(needMoreUntilCrlf);
  r.c(1, 1000, 5000, "GET k");
  Time sent = r.clock.now();
  r.idle();
  const std::string before = "resp() reset req(GET k)";
  EXPECT_EQ(r.log.summary(), before);
  for (int ms : {200, 400, 800, 1600, 3200, 6399}) {
    r.advance(ms * kMillisecond);
    EXPECT_EQ(r.log.summary(), before) << "after another " << ms << " ms";
  }
  r.advance(kMillisecond);  // 12.6 s of silence
  EXPECT_EQ(r.log.summary(), before + " req(GET k) req()");
  auto calls = r.log.calls();
  EXPECT_EQ(calls[3].t, sent);  // the last readable segment's time
  EXPECT_EQ(r.executor().timersArmed(), 0u);
}

TEST(AsyncTask, CloseWhileWaitingFlushesAtOnce) {
  Rig r({.mode = CapSyncMode::kAsync});
  r.log.setScript(needMoreUntilCrlf);
  r.c(1, 1000, 5000, "GET k");
  r.advance(kSecond);
  r.c(1, 1005, 5000, "", kF | kA);
  r.idle();
  EXPECT_EQ(r.log.summary(), "resp() reset req(GET k) req(GET k) req() resp() clear");
  EXPECT_EQ(r.sniffer->activeAsyncConns(), 0);
  EXPECT_EQ(r.executor().timersArmed(), 0u);
  EXPECT_EQ(r.drainEvents(), "OpenNoSyn CloseFin");
  // A late segment of the ended connection opens a new one (and a new task).
  r.c(1, 1005, 5000, "PING\r\n");
  r.idle();
  EXPECT_EQ(r.drainEvents(), "OpenNoSyn");
}

TEST(AsyncTask, AutoSwitchArmsNoTimerUntilTheTaskBuffers) {
  Rig r({.mode = CapSyncMode::kAuto});
  r.log.setScript(needMoreUntilCrlf);
  r.c(1, 1000, 5000, "GET");
  r.idle();
  EXPECT_EQ(r.executor().timersArmed(), 0u);
  r.advance(20 * kSecond);
  EXPECT_EQ(r.log.summary(), "resp() reset req(GET)");
  r.c(1, 1003, 5000, " k");  // buffered by the task: now it waits
  r.idle();
  EXPECT_EQ(r.sniffer->find(clientKey(1))->taskPeriod(), 200 * kMillisecond);
  r.advance(200 * kMillisecond);  // no more data meanwhile: the wait doubles, nothing offered
  EXPECT_EQ(r.sniffer->find(clientKey(1))->taskPeriod(), 400 * kMillisecond);
  r.c(1, 1005, 5000, " v");  // more data of the same direction: offered at the next elapse
  r.idle();
  r.advance(400 * kMillisecond);
  EXPECT_EQ(r.log.summary(), "resp() reset req(GET) req(GET k v)");
  EXPECT_EQ(r.sniffer->find(clientKey(1))->taskPeriod(), 800 * kMillisecond);
}

// Random request/response exchanges, randomly segmented, in order with random immediate
// duplicates. The handler takes a message when it ends with '\n' and remembers the readable
// bytes of a flush it must finish; what it consumed must equal the original streams, and each
// response must be timed at its first server segment.
class StreamRecorder {
 public:
  DecoderResponse answer(const HandlerCall& c) {
    std::string& done = c.kind == HandlerCall::kRequest ? req_ : resp_;
    std::string& pending = c.kind == HandlerCall::kRequest ? req_pending_ : resp_pending_;
    if (!c.hasReader) {
      done += pending;
      pending.clear();
      return DecoderResponse::DecoderConsumed;
    }
    if (c.bytes.ends_with("\n")) {
      done += c.bytes;
      pending.clear();
      return DecoderResponse::DecoderConsumed;
    }
    pending = c.bytes;
    return DecoderResponse::DecoderNeedMore;
  }
  std::string req_, resp_, req_pending_, resp_pending_;
};

void runExchanges(CapSyncMode mode, uint32_t seed, int conns, bool manual) {
  Rig r({.mode = mode, .maxConn = 64, .workers = 3, .manualTimers = manual});
  std::mt19937 rng(seed);
  std::vector<StreamRecorder> rec(conns + 1);
  r.log.setScript([&rec](const HandlerCall& c) { return rec[c.conn].answer(c); });
  struct Conn {
    uint32_t cseq = 1000, sseq = 9000;
    std::string reqs, resps;
    std::vector<Time> firstServer;
  };
  std::vector<Conn> cs(conns);
  auto segments = [&](const std::string& msg) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < msg.size()) {
      size_t n = std::uniform_int_distribution<size_t>(1, 6)(rng);
      out.push_back(msg.substr(at, n));
      at += n;
    }
    return out;
  };
  auto message = [&](char tag) {
    std::string m(std::uniform_int_distribution<size_t>(1, 14)(rng), tag);
    for (char& ch : m) {
      ch = static_cast<char>('a' + rng() % 26);
    }
    return m + "\n";
  };
  for (int round = 0; round < 6; round++) {
    for (int k = 0; k < conns; k++) {
      Conn& c = cs[k];
      auto port = static_cast<uint16_t>(k + 1);
      std::string q = message('q');
      c.reqs += q;
      for (const std::string& s : segments(q)) {
        r.c(port, c.cseq, c.sseq, s);
        if (rng() % 4 == 0) {
          r.c(port, c.cseq, c.sseq, s);
        }
        c.cseq += static_cast<uint32_t>(s.size());
      }
      r.clock.advance(kMicrosecond);
      std::string a = message('a');
      c.resps += a;
      c.firstServer.push_back(r.clock.now());
      for (const std::string& s : segments(a)) {
        r.s(port, c.sseq, c.cseq, s);
        if (rng() % 4 == 0) {
          r.s(port, c.sseq, c.cseq, s);
        }
        c.sseq += static_cast<uint32_t>(s.size());
        r.clock.advance(kMicrosecond);
      }
    }
  }
  r.sniffer->closeAll();
  r.idle();
  for (int k = 0; k < conns; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rec[k + 1].req_, cs[k].reqs);
    EXPECT_EQ(rec[k + 1].resp_, cs[k].resps);
    // The first reader call of each response carries the first server segment's time.
    std::vector<Time> got;
    bool in_response = false;
    for (const HandlerCall& c : r.log.calls()) {
      if (c.conn != static_cast<uint64_t>(k) + 1) {
        continue;
      }
      if (c.kind == HandlerCall::kResponse && c.hasReader && !in_response) {
        got.push_back(c.t);
        in_response = true;
      } else if (c.kind == HandlerCall::kRequest && c.hasReader) {
        in_response = false;
      }
    }
    EXPECT_EQ(got, cs[k].firstServer);
  }
}

TEST(Reassembly, RandomSegmentationsDeliverTheStreams) {
  for (CapSyncMode mode : {CapSyncMode::kSync, CapSyncMode::kAuto, CapSyncMode::kAsync}) {
    for (uint32_t seed = 1; seed <= 30; seed++) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + " seed " +
                   std::to_string(seed));
      runExchanges(mode, seed, 3, true);
    }
  }
}

// Many async connections at once on the real timer thread and three workers (run under TSan).
TEST(AsyncTask, ManyConnectionsConcurrently) {
  runExchanges(CapSyncMode::kAsync, 77, 40, false);
  runExchanges(CapSyncMode::kAuto, 78, 40, false);
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer
