// The message rule and the Redis decoder together, over crafted segment sequences: a sniffer in
// sync mode whose connections run the real decoder, fed segments as the capture would, and the
// events it sends compared by verb, capture time and duration.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/redis/redis.h"
#include "agents/proto/tcp/sniffer/dispatch.h"
#include "log/log.h"

namespace bm::proto::redis {
namespace {

namespace sn = tcp::sniffer;
constexpr uint16_t kAck = pcap::pkt::kFlagAck;
constexpr uint16_t kPsh = pcap::pkt::kFlagPsh;
constexpr uint16_t kFin = pcap::pkt::kFlagFin;
const bm::Time kT0 = bm::Time::fromUnix(1700000000, 0);

class Wire {
 public:
  explicit Wire(sn::CapSyncMode mode = sn::CapSyncMode::kSync, uint32_t limit = 100)
      : events_(4096), exec_(sn::Executor::Options{.workers = 1, .manualTimers = true}) {
    sn::SnifferOptions o;
    o.device = "BMtestDEV";
    o.bindings = sn::parseBindings({"10.0.0.2:6379"}).value();
    o.syncMode = mode;
    o.streamLengthLimit = limit;
    o.handlerFactory = redisHandlerFactory(&events_);
    o.executor = &exec_;
    sniffer_ = sn::TcpConnectionSniffer::New(std::move(o)).value();
  }
  ~Wire() { end(); }

  // A client (server) segment captured at kT0 + at_us microseconds; its payload lives only
  // during the call, as a capture frame's does.
  void c(uint32_t seq, uint32_t ack, std::string_view payload, int64_t at_us,
         uint16_t flags = kAck | kPsh) {
    send(true, seq, ack, payload, at_us, flags);
  }
  void s(uint32_t seq, uint32_t ack, std::string_view payload, int64_t at_us,
         uint16_t flags = kAck | kPsh) {
    send(false, seq, ack, payload, at_us, flags);
  }

  void end() {
    if (sniffer_) {
      sniffer_->closeAll();
      exec_.waitIdle();
      sniffer_.reset();
    }
  }

  // "verb@us+dur_us" of each event sent so far, in order, joined by blanks; a zero time shows
  // as "verb@ZERO".
  std::string events() {
    exec_.waitIdle();
    std::string out;
    while (auto e = events_.tryRecv()) {
      if (!out.empty()) {
        out += ' ';
      }
      const QueryEventPtr& ev = *e;
      if (ev->Timestamp().isZero()) {
        out += fmt::format("{}@ZERO", ev->Verb());
        continue;
      }
      out += fmt::format("{}@{}+{}", ev->Verb(), ev->Timestamp().sub(kT0).count() / 1000,
                         ev->Duration().count() / 1000);
    }
    return out;
  }

 private:
  void send(bool client, uint32_t seq, uint32_t ack, std::string_view payload, int64_t at_us,
            uint16_t flags) {
    std::string frame(payload);
    pcap::pkt::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = client ? 0x0100000A : 0x0200000A;
    p.DstAddr0 = client ? 0x0200000A : 0x0100000A;
    p.Source = client ? 40000 : 6379;
    p.Dest = client ? 6379 : 40000;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Flags = flags;
    p.HeaderLen = 40;
    p.Payload = {reinterpret_cast<const uint8_t*>(frame.data()), frame.size()};
    p.Timestamp = kT0.add(bm::Duration(at_us * 1000));
    sniffer_->dispatchPacket(p);
    frame.assign(frame.size(), '#');
  }

  EventQueue events_;
  sn::Executor exec_;
  std::unique_ptr<sn::TcpConnectionSniffer> sniffer_;
};

std::string set(std::string_view k) {
  return fmt::format("*3\r\n$3\r\nSET\r\n${}\r\n{}\r\n$1\r\nv\r\n", k.size(), k);
}

// A scenario over one wire: its name, the events it must give, and the segments it sends.
struct Scenario {
  const char* name;
  std::string want;
  std::function<void(Wire&)> run;
};

// Runs every scenario on a fresh wire in each capture mode.
void expectInEveryMode(const std::vector<Scenario>& cases) {
  for (const sn::CapSyncMode mode :
       {sn::CapSyncMode::kSync, sn::CapSyncMode::kAuto, sn::CapSyncMode::kAsync}) {
    for (const Scenario& tc : cases) {
      SCOPED_TRACE(fmt::format("{} mode {}", tc.name, static_cast<int>(mode)));
      Wire w(mode);
      tc.run(w);
      w.end();
      EXPECT_EQ(w.events(), tc.want);
    }
  }
}

// Sequence numbers wrap around: a message that lies before, across or after the wrap point, in
// order or with its middle segment captured last, loses nothing.
TEST(MessageRule, SequenceWrapInsideAMessage) {
  const std::string cmd = set("key");
  const std::string a = cmd.substr(0, 10), b = cmd.substr(10, 10), rest = cmd.substr(20);
  struct Case {
    const char* name;
    uint32_t base;
    bool reorder;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"before", 0xFFFFFF00u, false, "set@3+7"},
      {"across", 0xFFFFFFF8u, false, "set@3+7"},
      {"after", 0x10u, false, "set@3+7"},
      {"before, reordered", 0xFFFFFF00u, true, "set@2+8"},
      {"across, reordered", 0xFFFFFFF2u, true, "set@2+8"},
      {"across at the second", 0xFFFFFFF6u, true, "set@2+8"},
      {"after, reordered", 0x10u, true, "set@2+8"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Wire w;
    const uint32_t b_seq = tc.base + 10;
    const uint32_t r_seq = tc.base + 20;
    w.c(tc.base, 7000, a, 1);
    if (tc.reorder) {
      w.c(r_seq, 7000, rest, 2);
      w.c(b_seq, 7000, b, 3);
    } else {
      w.c(b_seq, 7000, b, 2);
      w.c(r_seq, 7000, rest, 3);
    }
    w.s(7000, tc.base + static_cast<uint32_t>(cmd.size()), "+OK\r\n", 10);
    EXPECT_EQ(w.events(), tc.want);
  }
}

// Past a lost client segment, commands still carry the capture time of a segment that holds
// their bytes, never the zero time.
TEST(MessageRule, NoZeroTimeAfterAGap) {
  struct Case {
    const char* name;
    std::string want;
    void (*run)(Wire&);
  };
  const std::vector<Case> cases = {
      {"a command after a lost segment in one message", "ping@3+6",
       [](Wire& w) {
         const std::string cmd = set("key");
         w.c(100, 7000, cmd.substr(0, 12), 1);  // the rest (bytes 12..) is lost
         w.c(100 + static_cast<uint32_t>(cmd.size()), 7000, "PING\r\n", 3);
         w.s(7000, 106 + static_cast<uint32_t>(cmd.size()), "+OK\r\n+PONG\r\n", 9);
       }},
      {"two commands after a gap, the server silent", "ping@4+1 get@4+1",
       [](Wire& w) {
         w.c(100, 7000, "*2\r\n$3\r\nGET\r\n", 1);
         w.c(200, 7000, "PING\r\nGET k\r\n", 4);
         w.end();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Wire w;
    tc.run(w);
    EXPECT_EQ(w.events(), tc.want);
  }
}

// A gap loses only the commands whose bytes it removes: decoding resumes at the first whole
// command after it, a fragment of a cut command makes up no event, and what is decoded after the
// gap is ended and timed by the answer that acknowledges it, in every capture mode.
TEST(MessageRule, AGapLosesOnlyWhatItRemoves) {
  const std::string ping = "PING\r\n";
  const std::string cmd = set("k12345");
  const std::string get = "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
  const auto len = [](const std::string& x) { return static_cast<uint32_t>(x.size()); };
  expectInEveryMode({
      {"a carried command lost with the next one: the commands after are timed by the answer",
       "ping@1+4 get@8+4 get@8+4",
       [&](Wire& w) {
         const std::string s1 = ping + cmd.substr(0, 10);
         const uint32_t lost = len(cmd) - 10 + len(set("b"));
         w.c(100, 7000, s1, 1);
         w.s(7000, 100 + len(s1), "+PONG\r\n", 5);
         w.c(100 + len(s1) + lost, 7007, get + get, 8);
         w.s(7007, 100 + len(s1) + lost + 2 * len(get), "+OK\r\n+OK\r\n$-1\r\n$-1\r\n", 12);
       }},
      {"a whole segment lost inside a message, at a command boundary", "set@1+8 get@2+7",
       [&](Wire& w) {
         w.c(100, 7000, cmd, 1);
         w.c(100 + 2 * len(cmd), 7000, get, 2);
         w.s(7000, 100 + 2 * len(cmd) + len(get), "+OK\r\n+OK\r\n$-1\r\n", 9);
       }},
      {"a lost segment inside a message cuts a command: its fragment is passed over",
       "ping@1+8 get@2+7",
       [&](Wire& w) {
         const std::string s1 = ping + cmd.substr(0, 10);
         const std::string s2 = cmd.substr(15) + get;  // bytes 10..14 of the SET lost
         w.c(100, 7000, s1, 1);
         w.c(100 + len(s1) + 5, 7000, s2, 2);
         w.s(7000, 100 + len(s1) + 5 + len(s2), "+PONG\r\n+OK\r\n$-1\r\n", 9);
       }},
      {"the gap ends where a command word begins: no event is made up", "ping@1+1 get@5+4",
       [&](Wire& w) {
         w.c(100, 7000, ping, 1);
         w.s(7000, 106, "+PONG\r\n", 2);
         const std::string s2 = cmd.substr(8) + get;  // "*3\r\n$3\r\n" lost
         w.c(106 + 8, 7007, s2, 5);
         w.s(7007, 106 + 8 + len(s2), "+OK\r\n$-1\r\n", 9);
       }},
      {"the last segment before the answer lost: the commands before are timed by it",
       "set@1+5 ping@8+2",
       [&](Wire& w) {
         w.c(100, 7000, cmd, 1);
         w.s(7000, 100 + len(cmd) + len(get), "+OK\r\n$-1\r\n", 6);
         w.c(100 + len(cmd) + len(get), 7011, ping, 8);
         w.s(7011, 100 + len(cmd) + len(get) + len(ping), "+PONG\r\n", 10);
       }},
  });
}

// The bytes of the segment that carries FIN are decoded before the close ends the connection,
// in every capture mode.
TEST(MessageRule, FinSegmentIsDecoded) {
  expectInEveryMode({
      {"PING and FIN in one segment", "ping@1+1",
       [](Wire& w) {
         w.c(99, 0, "", 0, pcap::pkt::kFlagSyn);
         w.s(6999, 100, "", 0, pcap::pkt::kFlagSyn | kAck);
         w.c(100, 7000, "PING\r\n", 1, kAck | kPsh | kFin);
       }},
      {"a last command after an answered one", "ping@1+4 get@8+1",
       [](Wire& w) {
         w.c(100, 7000, "PING\r\n", 1);
         w.s(7000, 106, "+PONG\r\n", 5);
         w.c(106, 7007, "GET k\r\n", 8, kAck | kPsh | kFin);
       }},
      {"the end of a command that spans segments", "set@6+1",
       [](Wire& w) {
         const std::string cmd = set("key");
         w.c(100, 7000, cmd.substr(0, 12), 1);
         w.c(112, 7000, cmd.substr(12), 6, kAck | kPsh | kFin);
       }},
  });
}

TEST(MessageRule, CommandCarriedAcrossAnAnswer) {
  const std::string ping = "PING\r\n";
  const std::string cmd = set("k12345");
  const auto len = [](const std::string& x) { return static_cast<uint32_t>(x.size()); };
  expectInEveryMode({
      {"contiguous", "ping@1+4 ping@1+4 set@8+4 get@8+4",
       [&](Wire& w) {
         const std::string s1 = ping + ping + cmd.substr(0, 20);
         const std::string s2 = cmd.substr(20) + "GET k\r\n";
         w.c(100, 7000, s1, 1);
         w.s(7000, 100 + len(s1), "+PONG\r\n+PONG\r\n", 5);
         w.c(100 + len(s1), 7014, s2, 8);
         w.s(7014, 100 + len(s1) + len(s2), "+OK\r\n$-1\r\n", 12);
       }},
      {"a lost segment between: the cut command is dropped, the next message decoded",
       "ping@1+4 ping@1+4 ping@20+2",
       [&](Wire& w) {
         const std::string s1 = ping + ping + cmd.substr(0, 18);
         const std::string s2 = cmd.substr(21) + "GET k\r\n";  // bytes 18..20 lost
         w.c(100, 7000, s1, 1);
         w.s(7000, 100 + len(s1), "+PONG\r\n+PONG\r\n", 5);
         w.c(100 + len(s1) + 3, 7014, s2, 8);
         w.s(7014, 100 + len(s1) + 3 + len(s2), "+OK\r\n$-1\r\n", 12);
         w.c(100 + len(s1) + 3 + len(s2), 7025, ping, 20);
         w.s(7025, 100 + len(s1) + 3 + len(s2) + len(ping), "+PONG\r\n", 22);
       }},
      {"the answer acknowledges fewer bytes than were captured", "ping@1+4 set@8+4 ping@8+4",
       [&](Wire& w) {
         const std::string s1 = ping + cmd.substr(0, 10);
         const std::string s1b = cmd.substr(10, 10);
         const std::string s2 = cmd.substr(20) + ping;
         w.c(100, 7000, s1, 1);
         w.c(100 + len(s1), 7000, s1b, 2);
         w.s(7000, 100 + len(s1), "+PONG\r\n", 5);
         w.c(100 + len(s1) + len(s1b), 7007, s2, 8);
         w.s(7007, 100 + len(s1) + len(s1b) + len(s2), "+OK\r\n+PONG\r\n", 12);
       }},
      {"a further answer acknowledges more before the client continues",
       "ping@1+4 ping@2+3 set@8+4",
       [&](Wire& w) {
         const std::string s1 = ping;
         const std::string s1b = ping + cmd.substr(0, 10);
         const std::string s2 = cmd.substr(10);
         w.c(100, 7000, s1, 1);
         w.c(100 + len(s1), 7000, s1b, 2);
         w.s(7000, 100 + len(s1), "+PONG\r\n", 5);
         w.s(7007, 100 + len(s1) + len(s1b), "+PONG\r\n", 6);
         w.c(100 + len(s1) + len(s1b), 7014, s2, 8);
         w.s(7014, 100 + len(s1) + len(s1b) + len(s2), "+OK\r\n", 12);
       }},
      {"the client's next segment captured before the one between", "ping@1+4 set@8+4 ping@8+4",
       [&](Wire& w) {
         const std::string s1 = ping + cmd.substr(0, 10);
         const std::string s2a = cmd.substr(10, 10);
         const std::string s2b = cmd.substr(20) + ping;
         w.c(100, 7000, s1, 1);
         w.s(7000, 100 + len(s1), "+PONG\r\n", 5);
         w.c(100 + len(s1) + len(s2a), 7007, s2b, 7);
         w.c(100 + len(s1), 7007, s2a, 8);
         w.c(100 + len(s1), 7007, s2a, 9);  // captured twice
         w.s(7007, 100 + len(s1) + len(s2a) + len(s2b), "+OK\r\n+PONG\r\n", 12);
       }},
      {"carried twice", "ping@1+4 set@8+4 set@14+2",
       [&](Wire& w) {
         const std::string s1 = ping + cmd.substr(0, 10);
         const std::string s2 = cmd.substr(10) + cmd.substr(0, 5);
         const std::string s3 = cmd.substr(5);
         w.c(100, 7000, s1, 1);
         w.s(7000, 100 + len(s1), "+PONG\r\n", 5);
         w.c(100 + len(s1), 7007, s2, 8);
         w.s(7007, 100 + len(s1) + len(s2), "+OK\r\n", 12);
         w.c(100 + len(s1) + len(s2), 7012, s3, 14);
         w.s(7012, 100 + len(s1) + len(s2) + len(s3), "+OK\r\n", 16);
       }},
  });
}

// What a busy loopback capture shows around a carried command: resends of bytes already shown
// (the original was captured before the receiver dropped it), the client acknowledging the answer
// while the command is still cut, and segments captured out of order with their AckSeqs.
TEST(MessageRule, CarryThroughResendsAndReorder) {
  const std::string ping = "PING\r\n";
  const std::string cmd = set("k12345");
  const auto len = [](const std::string& x) { return static_cast<uint32_t>(x.size()); };
  const std::string s1 = ping + cmd.substr(0, 10);
  const std::string mid = cmd.substr(10, 10);
  const std::string tail = cmd.substr(20) + ping;
  const uint32_t mid_seq = 100 + len(s1);
  const uint32_t tail_seq = mid_seq + len(mid);
  const uint32_t end = tail_seq + len(tail);
  expectInEveryMode({
      {"a client resend with its older AckSeq", "ping@1+4 set@10+2 ping@10+2",
       [&](Wire& w) {
         w.c(100, 7000, s1, 1);
         w.s(7000, mid_seq, "+PONG\r\n", 5);
         w.c(mid_seq, 7007, mid, 8);
         w.c(100, 7000, s1, 9);  // resent: the receiver had dropped it
         w.c(tail_seq, 7007, tail, 10);
         w.s(7007, end, "+OK\r\n+PONG\r\n", 12);
       }},
      {"a server resend with a newer AckSeq", "ping@1+4 set@10+2 ping@10+2",
       [&](Wire& w) {
         w.c(100, 7000, s1, 1);
         w.s(7000, mid_seq, "+PONG\r\n", 5);
         w.c(mid_seq, 7007, mid, 8);
         w.s(7000, tail_seq, "+PONG\r\n", 9);
         w.c(tail_seq, 7007, tail, 10);
         w.s(7007, end, "+OK\r\n+PONG\r\n", 12);
       }},
      {"the client acknowledges the answer while the command is still cut",
       "ping@1+4 set@8+4 ping@8+4",
       [&](Wire& w) {
         w.c(100, 7000, s1, 1);
         w.s(7000, mid_seq, "+PONG\r\n", 5);
         w.c(mid_seq, 7000, mid, 6);  // sent before the answer arrived
         w.c(tail_seq, 7007, tail, 8);
         w.s(7007, end, "+OK\r\n+PONG\r\n", 12);
       }},
      {"the segment between, with the older AckSeq, captured after the next",
       "ping@1+4 set@8+4 ping@8+4",
       [&](Wire& w) {
         w.c(100, 7000, s1, 1);
         w.s(7000, mid_seq, "+PONG\r\n", 5);
         w.c(tail_seq, 7007, tail, 7);
         w.c(mid_seq, 7000, mid, 8);
         w.s(7007, end, "+OK\r\n+PONG\r\n", 12);
       }},
      {"the client's next message starts ahead of a segment still to be captured",
       "ping@1+4 set@8+4 ping@8+4",
       [&](Wire& w) {
         w.c(100, 7000, s1, 1);
         w.s(7000, mid_seq, "+PONG\r\n", 5);
         w.c(mid_seq, 7000, mid.substr(0, 5), 6);
         w.c(tail_seq, 7007, tail, 7);
         w.c(mid_seq + 5, 7007, mid.substr(5), 8);
         w.s(7007, end, "+OK\r\n+PONG\r\n", 12);
       }},
      {"a segment with the older AckSeq fills a hole left behind a joined one",
       "ping@1+4 set@9+3 ping@9+3",
       [&](Wire& w) {
         w.c(100, 7000, s1, 1);
         w.s(7000, mid_seq, "+PONG\r\n", 5);
         w.c(tail_seq, 7007, tail, 6);
         w.c(mid_seq, 7000, mid.substr(0, 5), 7);
         w.c(mid_seq + 5, 7000, mid.substr(5), 9);
         w.s(7007, end, "+OK\r\n+PONG\r\n", 12);
       }},
      {"the answer comes while the segment between is still to be captured",
       "ping@1+4 set@7+5 ping@7+5",
       [&](Wire& w) {
         w.c(100, 7000, s1, 1);
         w.c(tail_seq, 7000, tail, 2);
         w.s(7000, mid_seq, "+PONG\r\n", 5);
         w.c(mid_seq, 7000, mid, 7);
         w.s(7007, end, "+OK\r\n+PONG\r\n", 12);
       }},
  });
}

TEST(MessageRule, OverlongCommandIsCounted) {
  const std::string value(40, 'v');
  const std::string cmd =
      fmt::format("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n${}\r\n{}\r\n", value.size(), value);
  struct Case {
    const char* name;
    uint32_t limit;
    std::string want;
    uint64_t failures;
  };
  const std::vector<Case> cases = {
      {"over the limit", 3, "ping@1+2", 1},
      {"under the limit", 10, "ping@1+9 set@7+3", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint64_t before = sn::decoderFailures.load();
    const int level = log::Level();
    log::SetLevel(log::DEBUG);
    ::testing::internal::CaptureStderr();
    Wire w(sn::CapSyncMode::kSync, tc.limit);
    const std::string s1 = "PING\r\n" + cmd.substr(0, 10);
    uint32_t seq = 100;
    w.c(seq, 7000, s1, 1);
    seq += static_cast<uint32_t>(s1.size());
    for (size_t at = 10, i = 2; at < cmd.size(); at += 10, ++i) {
      const std::string part = cmd.substr(at, 10);
      w.c(seq, 7000, part, static_cast<int64_t>(i));
      seq += static_cast<uint32_t>(part.size());
    }
    w.s(7000, seq, "+PONG\r\n+OK\r\n", 10);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    log::SetLevel(level);
    EXPECT_EQ(w.events(), tc.want);
    EXPECT_EQ(sn::decoderFailures.load() - before, tc.failures);
    // The debug line names the verb and the length, never an argument.
    EXPECT_EQ(lines.find("command longer than the stream-length limit dropped on BMtestDEV "
                         "connection") != std::string::npos &&
                  lines.find("verb set, 30 bytes so far") != std::string::npos,
              tc.failures == 1);
    EXPECT_EQ(lines.find("vvvv"), std::string::npos);
  }
}

}  // namespace
}  // namespace bm::proto::redis
