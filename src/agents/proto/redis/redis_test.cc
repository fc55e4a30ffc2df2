#include "agents/proto/redis/redis.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/record_pool.h"
#include "agents/proto/tcp/sniffer/testkit/test_rig.h"
#include "core/base/wake_batch.h"
#include "core/digest/redis/flags.h"
#include "core/ident/ident.h"
#include "testing/alloc_counter.h"

namespace bm::proto::redis {
namespace {

using tcp::sniffer::tcpStream;

const bm::Time kT0 = bm::Time::fromUnix(1700000000, 0);

// What the tests compare of an event.
struct Ev {
  std::string verb;
  std::string digest;
  uint64_t id = 0;
  std::string text;
  int64_t ts_ns = 0;  // offset from kT0
  int64_t dur_ns = 0;
  bool operator==(const Ev&) const = default;
};

void PrintTo(const Ev& e, std::ostream* os) {
  *os << fmt::format("{{{} | {} | {:016x} | {} | ts+{} | {}ns}}", e.verb, e.digest, e.id, e.text,
                     e.ts_ns, e.dur_ns);
}

// One handler over a client stream, driven the way the sniffer drives it: each client segment is
// appended to the buffered stream and offered with its capture time; a consumed message empties
// the stream.
class Conn {
 public:
  Conn() : events_(1024), h_(&events_) {}

  // Appends one client segment (contiguous with the previous one, same AckSeq) and offers the
  // buffered stream.
  DecoderResponse request(std::string_view bytes, bm::Time t, uint32_t ack = 1) {
    pcap::pkt::TcpPacket p;
    p.SrcAddr0 = 0x0100007f;  // 127.0.0.1
    p.Source = 40000;
    p.DstAddr0 = 0x0100007f;
    p.Dest = 6379;
    p.IsIPv4 = true;
    p.IsRequest = true;
    p.Seq = next_seq_;
    p.AckSeq = ack;
    p.Timestamp = t;
    p.Payload =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    next_seq_ += static_cast<uint32_t>(bytes.size());
    stream_.packets.emplace_back(p);
    TcpReader r(stream_);
    const DecoderResponse d = h_.OnRequest(t, &r);
    if (d == DecoderResponse::DecoderConsumed) {
      stream_.packets.clear();
    }
    return d;
  }

  void response(bm::Time t) {
    tcpStream resp;
    TcpReader r(resp);
    EXPECT_EQ(h_.OnResponse(t, &r), DecoderResponse::DecoderConsumed);
  }

  std::vector<Ev> drain() {
    std::vector<Ev> out;
    std::vector<QueryEventPtr> got;
    while (auto e = events_.tryRecv()) {
      got.push_back(std::move(*e));
    }
    for (const QueryEventPtr& e : got) {
      out.push_back(
          {std::string(e->Verb()), std::string(e->Digest()), e->QueryID(), std::string(e->Text()),
           e->Timestamp().isZero() ? -1 : e->Timestamp().sub(kT0).count(), e->Duration().count()});
      EXPECT_EQ(e->QueryID(), ident::IDFromString(e->Digest()));
      EXPECT_EQ(e->Origin(), "127.0.0.1:40000");
      EXPECT_EQ(e->Action(), "query");
      EXPECT_EQ(e->TextIsEmpty(), e->Text().empty());
    }
    return out;
  }

  // The capture lost `bytes` client bytes: what is buffered goes, and the decoder is told.
  void gap(uint32_t bytes) {
    stream_.packets.clear();
    next_seq_ += bytes;
    h_.OnGap();
  }

  RedisConnectionState& handler() { return h_; }
  tcpStream& stream() { return stream_; }

 private:
  EventQueue events_;
  RedisConnectionState h_;
  tcpStream stream_;
  uint32_t next_seq_ = 1000;
};

class RedisDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeepQueryText = true;
    digest::redis::DigestFlags = digest::redis::kAggressive;
  }
  void TearDown() override {
    KeepQueryText = false;
    digest::redis::DigestFlags = digest::redis::kAggressive;
  }
};

bm::Time at(int64_t ns) { return kT0.add(bm::Duration(ns)); }

// Requests of one segment each, then one response: the events, their texts and their timing.
TEST_F(RedisDecoderTest, OneSegmentRequests) {
  struct Case {
    std::string name;
    std::string bytes;
    DecoderResponse answer;
    std::vector<Ev> want;
  };
  const auto C = DecoderResponse::DecoderConsumed;
  const auto N = DecoderResponse::DecoderNeedMore;
  const std::vector<Case> cases = {
      {"pipeline",
       "*1\r\n$4\r\nPING\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n",
       C,
       {{"ping", "ping", 0xdf911f0151f9ef02, "PING", 0, 40000},
        {"get", "get k", 0x693b1fbfe9bbab62, "GET k", 0, 40000}}},
      {"inline ping", "PING\r\n", C, {{"ping", "ping", 0xdf911f0151f9ef02, "PING", 0, 40000}}},
      {"inline set is one word",
       "SET a b\r\n",
       C,
       {{"set", "set a ?", 0x6cc89dc2c1c36364, "SET a b", 0, 40000}}},
      {"inline keeps inner blanks",
       "SET  a  b \r\n",
       C,
       {{"set", "set a ?", 0x6cc89dc2c1c36364, "SET  a  b", 0, 40000}}},
      {"lf only never ends", "PING\n", N, {}},
      {"simple string command",
       "+PING\r\n",
       C,
       {{"ping", "ping", 0xdf911f0151f9ef02, "PING", 0, 40000}}},
      {"integer argument",
       "*2\r\n$4\r\nECHO\r\n:5\r\n",
       C,
       {{"echo", "echo ?", ident::IDFromString("echo ?"), "ECHO 5", 0, 40000}}},
      {"nested first element",
       "*2\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n$1\r\nx\r\n",
       C,
       {{"get", "get k", 0x693b1fbfe9bbab62, "GET k", 0, 40000}}},
      {"two nested levels",
       "*1\r\n*1\r\n$4\r\nPING\r\n",
       C,
       {{"ping", "ping", 0xdf911f0151f9ef02, "PING", 0, 40000}}},
      {"nested argument is ?",
       "*3\r\n$3\r\nSET\r\n$1\r\na\r\n*1\r\n$1\r\nb\r\n",
       C,
       {{"set", "set a ?", 0x6cc89dc2c1c36364, "SET a ?", 0, 40000}}},
      {"empty line element dropped",
       "*3\r\n$3\r\nGET\r\n\r\n$1\r\nk\r\n",
       C,
       {{"get", "get k", 0x693b1fbfe9bbab62, "GET k", 0, 40000}}},
      {"null array, empty array, empty line go on",
       "*-1\r\n*0\r\n\r\n*1\r\n$4\r\nPING\r\n",
       C,
       {{"ping", "ping", 0xdf911f0151f9ef02, "PING", 0, 40000}}},
      {"empty bulk argument",
       "*2\r\n$3\r\nGET\r\n$0\r\n\r\n",
       C,
       {{"get", "get \"\"", ident::IDFromString("get \"\""), "GET", 0, 40000}}},
      {"command outside the table",
       "*1\r\n$7\r\nZPOPMIN\r\n*1\r\n$4\r\nPING\r\n",
       C,
       {{"ping", "ping", 0xdf911f0151f9ef02, "PING", 0, 40000}}},
      // A length past 2^64 wraps around (here to 4) without undefined behaviour.
      {"length wraps around",
       "$18446744073709551620\r\nPING\r\n",
       C,
       {{"ping", "ping", 0xdf911f0151f9ef02, "PING", 0, 40000}}},
      {"nested wrapped length",
       "*1\r\n$18446744073709551620\r\nPING\r\n",
       C,
       {{"ping", "ping", 0xdf911f0151f9ef02, "PING", 0, 40000}}},
      {"invalid utf-8 key",
       "*2\r\n$3\r\nGET\r\n$5\r\ncaf\xC3\xA9\r\n",
       C,
       {{"get", "get caf\xC3?", 0xb3ed074068d93b6d, "GET caf\xC3\xA9", 0, 40000}}},
      {"text trimmed of unicode space at its end",
       "*2\r\n$3\r\nGET\r\n$3\r\nk\xC2\xA0\r\n",
       C,
       {{"get", "get k\xC2?", ident::IDFromString("get k\xC2?"), "GET k", 0, 40000}}},
      {"text trimmed at its start",
       "+\t PING\r\n",
       C,
       {{"ping", "ping", 0xdf911f0151f9ef02, "PING", 0, 40000}}},
      {"set with options",
       "*5\r\n$3\r\nSET\r\n$12\r\nuser:42:name\r\n$5\r\nAlice\r\n$2\r\nEX\r\n$4\r\n3600\r\n",
       C,
       {{"set", "set user:? ? ex ?", 0xf4e48e604a069a1c, "SET user:42:name Alice EX 3600", 0,
         40000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    EXPECT_EQ(conn.request(c.bytes, at(0)), c.answer);
    conn.response(at(40000));
    EXPECT_EQ(conn.drain(), c.want);
  }
}

// Messages that corrupt the request: the rest is abandoned, commands before stay pending.
TEST_F(RedisDecoderTest, CorruptMessages) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"null bulk", "$-1\r\n"},
      {"integer at the top", ":5\r\n"},
      {"error at the top", "-ERR x\r\n"},
      {"integer command word", "*1\r\n:5\r\n"},
      {"error command word", "*2\r\n-ERR\r\n$1\r\nk\r\n"},
      {"fourth level", "*1\r\n*1\r\n*1\r\n$4\r\nPING\r\n"},
      {"array below -1", "*-2\r\n"},
      {"empty int", "*\r\n"},
      {"corrupt int", "*1x\r\n"},
      {"cr without lf in int", "*1\r\r"},
      {"bulk without crlf", "$4\r\nPINGxx"},
      {"bad first byte", "#1\r\n"},
      {"cr without lf", "\rx"},
      {"bulk over the limit", "$131073\r\n"},
      {"empty bulk without crlf", "$0\r\nxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    const std::string bytes = "*1\r\n$4\r\nPING\r\n" + c.bytes + "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
    EXPECT_EQ(conn.request(bytes, at(0)), DecoderResponse::DecoderConsumed);
    EXPECT_EQ(conn.handler().state(), RedisTransactionState::ST_CORRUPTED);
    EXPECT_EQ(conn.handler().pendingCount(), 1u);
    conn.response(at(2000));
    const std::vector<Ev> want = {{"ping", "ping", 0xdf911f0151f9ef02, "PING", 0, 2000}};
    EXPECT_EQ(conn.drain(), want);
    // The next request is decoded afresh.
    EXPECT_EQ(conn.request("*1\r\n$4\r\nPING\r\n", at(10000)), DecoderResponse::DecoderConsumed);
    EXPECT_EQ(conn.handler().state(), RedisTransactionState::ST_REQ_PROCESSED);
  }
}

TEST_F(RedisDecoderTest, BulkLimit) {
  for (size_t n : {size_t{131071}, size_t{131072}}) {
    SCOPED_TRACE(n);
    Conn conn;
    const std::string v(n, 'v');
    const std::string bytes = fmt::format("*3\r\n$3\r\nSET\r\n$1\r\na\r\n${}\r\n{}\r\n", n, v);
    EXPECT_EQ(conn.request(bytes, at(0)), DecoderResponse::DecoderConsumed);
    conn.response(at(3000));
    const std::vector<Ev> want = {{"set", "set a ?", 0x6cc89dc2c1c36364, "SET a " + v, 0, 3000}};
    EXPECT_EQ(conn.drain(), want);
  }
}

// A command split over segments answers need-more, keeps nothing pending, and resumes at the
// saved offset; the event carries the time of the call that completed it.
TEST_F(RedisDecoderTest, ResumeAcrossSegments) {
  struct Case {
    std::string name;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"inside the length line", {"*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1", "\r\nb\r\n"}},
      {"two of three elements", {"*3\r\n$3\r\nSET\r\n$1\r\na\r\n", "$1\r\nb\r\n"}},
      {"inside a bulk", {"*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n", "b", "\r\n"}},
      {"between cr and lf", {"*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\nb\r", "\n"}},
      {"inline between cr and lf", {"SET a b\r", "\n"}},
      {"inline line split", {"SE", "T a", " b\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    for (size_t i = 0; i + 1 < c.parts.size(); ++i) {
      EXPECT_EQ(conn.request(c.parts[i], at(static_cast<int64_t>(i) * 1000)),
                DecoderResponse::DecoderNeedMore);
      EXPECT_EQ(conn.handler().pendingCount(), 0u);
      EXPECT_EQ(conn.handler().state(), RedisTransactionState::ST_REQ_PROCESSING);
    }
    const int64_t last = static_cast<int64_t>(c.parts.size() - 1) * 1000;
    EXPECT_EQ(conn.request(c.parts.back(), at(last)), DecoderResponse::DecoderConsumed);
    EXPECT_TRUE(conn.stream().packets.empty());
    conn.response(at(last + 7000));
    ASSERT_EQ(conn.drain(),
              (std::vector<Ev>{{"set", "set a ?", 0x6cc89dc2c1c36364, "SET a b", last, 7000}}));
  }
}

// After lost bytes decoding resumes at the first whole command: the rest of a command whose head
// was lost makes no event, not even where it begins with a command word, and what was decoded
// before the gap is ended by the answer with the rest.
TEST_F(RedisDecoderTest, ResumeAtACommandAfterLostBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> after;  // the segments after the gap
    std::vector<std::string> want;   // the texts of the events after PING
  };
  const std::string get = "*2\r\n$3\r\nGET\r\n$1\r\nb\r\n";
  const std::vector<Case> cases = {
      {"at a command boundary", {get}, {"GET b"}},
      {"inside a bulk string", {"ue\r\n" + get}, {"GET b"}},
      {"where a command word begins", {"SET\r\n$1\r\na\r\n$1\r\nv\r\n" + get}, {"GET b"}},
      {"inside a length line, the next head cut by the segment",
       {"3\r\nxyz\r\n*2\r", "\n$3\r\nGET\r\n$1\r\nb\r\n"},
       {"GET b"}},
      {"no command start in the first segment", {"\x01\x02vv", "v\r\n" + get}, {"GET b"}},
      {"an inline command", {"PING\r\n", get}, {"PING", "GET b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    EXPECT_EQ(conn.request("PING\r\n*2\r\n$3\r\nGET\r\n$1", at(0)),
              DecoderResponse::DecoderNeedMore);
    conn.gap(20);
    for (size_t i = 0; i < c.after.size(); ++i) {
      conn.request(c.after[i], at(1000 * static_cast<int64_t>(i + 1)));
    }
    conn.response(at(9000));
    std::vector<std::string> texts;
    for (const Ev& e : conn.drain()) {
      texts.push_back(e.text);
      EXPECT_EQ(e.ts_ns + e.dur_ns, 9000) << e.text;
    }
    std::vector<std::string> want = {"PING"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(texts, want);
  }
}

// The same bytes decoded whole and one byte per segment give the same events.
TEST_F(RedisDecoderTest, WholeAndByteByByteAgree) {
  const std::vector<std::string> inputs = {
      "*1\r\n$4\r\nPING\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n",
      "PING\r\nSET a b\r\n*3\r\n$3\r\nSET\r\n$3\r\nk:1\r\n$5\r\nhello\r\n",
      "*2\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n$1\r\nx\r\n\r\n*0\r\n*-1\r\n",
      "*2\r\n$4\r\nECHO\r\n:-12\r\n+PING\r\n*2\r\n$4\r\nAUTH\r\n$7\r\nhunter2\r\n",
      "*4\r\n$4\r\nMSET\r\n$1\r\na\r\n$0\r\n\r\n$3\r\nb\rc\r\n",
      // Shapes the quick reader of whole-segment commands leaves to the general one.
      "*2\r\n$3\r\nGET\r\n$0\r\n\r\n*1\r\n$4\r\nPING\r\n",
      "*1\r\n$00000000004\r\nPING\r\n*00000000002\r\n$3\r\nGET\r\n$1\r\nk\r\n",
      [] {
        std::string m = "*301\r\n$4\r\nMSET\r\n";
        for (int i = 0; i < 150; ++i) {
          m += "$2\r\nk" + std::to_string(i % 10) + "\r\n$1\r\nv\r\n";
        }
        return m + "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
      }(),
  };
  auto strip = [](std::vector<Ev> v) {
    for (Ev& e : v) {
      e.ts_ns = 0;
      e.dur_ns = 0;
    }
    return v;
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    Conn whole;
    EXPECT_EQ(whole.request(in, at(0)), DecoderResponse::DecoderConsumed);
    whole.response(at(1000000));
    const std::vector<Ev> want = strip(whole.drain());
    EXPECT_FALSE(want.empty());

    Conn bytes;
    for (size_t i = 0; i < in.size(); ++i) {
      bytes.request(in.substr(i, 1), at(static_cast<int64_t>(i)));
    }
    EXPECT_TRUE(bytes.stream().packets.empty());
    bytes.response(at(1000000));
    EXPECT_EQ(strip(bytes.drain()), want);
  }
}

// A read never crosses a change of AckSeq: the message stays incomplete.
TEST_F(RedisDecoderTest, AckChangeEndsTheRun) {
  Conn conn;
  EXPECT_EQ(conn.request("*2\r\n$3\r\nGET\r\n", at(0), 1), DecoderResponse::DecoderNeedMore);
  EXPECT_EQ(conn.request("$1\r\nk\r\n", at(1000), 2), DecoderResponse::DecoderNeedMore);
  EXPECT_EQ(conn.handler().pendingCount(), 0u);
}

TEST_F(RedisDecoderTest, AuthNeverCarriesItsArguments) {
  struct Case {
    std::string bytes;
    std::string digest;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"*2\r\n$4\r\nAUTH\r\n$7\r\nhunter2\r\n", "auth ?", "auth ?"},
      {"AUTH hunter2\r\n", "auth ?", "auth ?"},
      {"*3\r\n$4\r\nAUTH\r\n$1\r\nu\r\n$7\r\nhunter2\r\n", "auth invalidargcount", "auth ?"},
      {"*1\r\n$4\r\nAUTH\r\n", "auth invalidargcount", "auth"},
      {"*4\r\n$6\r\nCONFIG\r\n$3\r\nSET\r\n$10\r\nmasterauth\r\n$7\r\nhunter2\r\n",
       "config set masterauth ?", "CONFIG SET masterauth ?"},
      {"CONFIG SET requirepass hunter2\r\n", "config set requirepass ?",
       "CONFIG SET requirepass ?"},
      {"*6\r\n$6\r\nconfig\r\n$3\r\nset\r\n$7\r\nmaxconn\r\n$1\r\n5\r\n$10\r\nMASTERUSER\r\n$"
       "7\r\nhunter2\r\n",
       "", "config set maxconn 5 MASTERUSER ?"},
      {"*8\r\n$7\r\nMIGRATE\r\n$1\r\nh\r\n$4\r\n6380\r\n$1\r\nk\r\n$1\r\n0\r\n$4\r\n5000\r\n$4\r\n"
       "AUTH\r\n$7\r\nhunter2\r\n",
       "", "MIGRATE h 6380 k 0 5000 AUTH ?"},
      {"MIGRATE h 6380 k 0 5000 AUTH2 admin hunter2\r\n", "", "MIGRATE h 6380 k 0 5000 AUTH2 ? ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Conn conn;
    EXPECT_EQ(conn.request(c.bytes, at(0)), DecoderResponse::DecoderConsumed);
    conn.response(at(2000));
    const std::vector<Ev> got = conn.drain();
    ASSERT_EQ(got.size(), 1u);
    if (!c.digest.empty()) {
      EXPECT_EQ(got[0].digest, c.digest);
    }
    if (c.digest == "auth ?") {
      EXPECT_EQ(got[0].id, 0xc09677b98b5861f4u);
    }
    EXPECT_EQ(got[0].text, c.text);
    EXPECT_EQ(got[0].digest.find("hunter2"), std::string::npos);
    EXPECT_EQ(got[0].text.find("hunter2"), std::string::npos);
  }
}

// Digest texts that share their length and their first and last eight bytes still get their own
// identifiers, however often they alternate (identifiers of recent digests are remembered).
TEST_F(RedisDecoderTest, LookalikeDigestsKeepTheirIds) {
  Conn conn;
  for (int i = 0; i < 3; ++i) {
    conn.request("CONFIG GET xmaxmemory\r\nCONFIG GET ymaxmemory\r\n", at(0));
  }
  conn.response(at(2000));
  const std::vector<Ev> got = conn.drain();  // checks every id against the digest's MD5
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].digest, i % 2 == 0 ? "config get xmaxmemory" : "config get ymaxmemory");
    EXPECT_NE(got[i].id, got[i ^ 1].id);
  }
}

TEST_F(RedisDecoderTest, TextNotKept) {
  KeepQueryText = false;
  Conn conn;
  conn.request("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", at(0));
  conn.response(at(2000));
  const std::vector<Ev> got = conn.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "");
  EXPECT_EQ(got[0].digest, "get k");
}

TEST_F(RedisDecoderTest, TextEmptyReason) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    KeepQueryText = keep;
    EventQueue q(4);
    RedisConnectionState h(&q);
    tcpStream st;
    const std::string b = "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
    pcap::pkt::TcpPacket p;
    p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    st.packets.emplace_back(p);
    TcpReader r(st);
    h.OnRequest(at(0), &r);
    h.OnResponse(at(5000), nullptr);
    auto e = q.recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)->TextIsEmpty(), !keep);
    EXPECT_EQ((*e)->TextEmptyReason(), keep ? "" : "sampling-disabled");
    EXPECT_TRUE((*e)->Tags().empty());
  }
}

// The record's one-call facts are what its accessors answer, for every field the readers take.
TEST_F(RedisDecoderTest, FactsAnswerAsTheAccessors) {
  struct Case {
    std::string_view origin, verb, text, digest;
    bool kept;
    int64_t ns;
  } cases[] = {
      {"127.0.0.1:50000", "get", "GET k", "get k", true, 1000},
      {"[::1]:6379", "set", "", "set k ?", false, 250000},
      {"", "cluster", "CLUSTER INFO", "cluster info", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    QueryEvent::Fields f;
    f.query = ident::IDFromString(c.digest);
    f.origin = c.origin;
    f.verb = c.verb;
    f.text = c.text;
    f.digest = c.digest;
    f.timestamp = bm::Time::fromUnix(1600000000, 5);
    f.text_kept = c.kept;
    auto e = QueryEvent::make(f);
    e->setDuration(bm::Duration{c.ns});
    const query::QueryEvent& base = *e;
    // Readers reuse one facts record for every event: each field must be written, not left from
    // the event before.
    static const query::Tag kStale{"stale", "tag"};
    query::QueryEventFacts direct{.query_id = 9,
                                  .duration = bm::Duration{9},
                                  .lock_time = bm::Duration{9},
                                  .affected_rows = 9,
                                  .examined_rows = 9,
                                  .sent_rows = 9,
                                  .warnings = 9,
                                  .blacklisted = true,
                                  .cursor_op = true,
                                  .digest_truncated = true,
                                  .slow = true,
                                  .bad_index = true,
                                  .no_index = true,
                                  .text_empty = !c.text.empty(),
                                  .action = "stale",
                                  .database = "stale",
                                  .user = "stale",
                                  .origin = "stale",
                                  .verb = "stale",
                                  .digest = "stale",
                                  .error = "stale",
                                  .tags = std::span<const query::Tag>(&kStale, 1)};
    query::QueryEventFacts asked;
    base.Facts(direct);
    base.query::QueryEvent::Facts(asked);  // the form that asks each accessor
    EXPECT_EQ(direct.query_id, asked.query_id);
    EXPECT_EQ(direct.duration, asked.duration);
    EXPECT_EQ(direct.lock_time, asked.lock_time);
    EXPECT_EQ(direct.affected_rows, asked.affected_rows);
    EXPECT_EQ(direct.examined_rows, asked.examined_rows);
    EXPECT_EQ(direct.sent_rows, asked.sent_rows);
    EXPECT_EQ(direct.warnings, asked.warnings);
    EXPECT_EQ(direct.blacklisted, asked.blacklisted);
    EXPECT_EQ(direct.cursor_op, asked.cursor_op);
    EXPECT_EQ(direct.digest_truncated, asked.digest_truncated);
    EXPECT_EQ(direct.slow, asked.slow);
    EXPECT_EQ(direct.bad_index, asked.bad_index);
    EXPECT_EQ(direct.no_index, asked.no_index);
    EXPECT_EQ(direct.text_empty, asked.text_empty);
    EXPECT_EQ(direct.action, asked.action);
    EXPECT_EQ(direct.database, asked.database);
    EXPECT_EQ(direct.user, asked.user);
    EXPECT_EQ(direct.origin, asked.origin);
    EXPECT_EQ(direct.verb, asked.verb);
    EXPECT_EQ(direct.digest, asked.digest);
    EXPECT_EQ(direct.error, asked.error);
    EXPECT_EQ(direct.tags.size(), asked.tags.size());
    // And the record keeps what it was given.
    EXPECT_EQ(direct.origin, c.origin);
    EXPECT_EQ(direct.digest, c.digest);
    EXPECT_EQ(e->Text(), c.text);
    EXPECT_EQ(direct.duration.count(), c.ns);
    EXPECT_EQ(e->TextEmptyReason(), c.kept ? "" : "sampling-disabled");
  }
}

// Durations: clamped to 1000 ns outside [1 us, 1 s); the zero time ends at the last start.
TEST_F(RedisDecoderTest, DurationClampAndZeroTime) {
  struct Case {
    std::string name;
    std::vector<int64_t> starts;  // one request per start
    int64_t end;                  // -1: ended by OnReset
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"500 ns", {0}, 500, {1000}},
      {"one second", {0}, 1000000000, {1000}},
      {"just below a second", {0}, 999999999, {999999999}},
      {"exactly one microsecond", {0}, 1000, {1000}},
      {"ended by reset", {0, 250000}, -1, {250000, 1000}},
      {"ended by reset, close starts", {0, 400}, -1, {1000, 1000}},
      {"response before the request", {5000}, 1000, {1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    for (int64_t s : c.starts) {
      conn.request("*1\r\n$4\r\nPING\r\n", at(s));
    }
    if (c.end < 0) {
      conn.handler().OnReset();
    } else {
      conn.response(at(c.end));
    }
    const std::vector<Ev> got = conn.drain();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].dur_ns, c.want[i]) << i;
    }
  }
}

// Events stamped with the zero time (a flush continuation) keep it and end as "not measured";
// a capture time of 0 s is a real time, not the zero time.
TEST_F(RedisDecoderTest, ZeroTimeIsDistinctFromTheEpoch) {
  {
    Conn conn;
    conn.request("*1\r\n$4\r\nPING\r\n", bm::Time());
    conn.response(bm::Time());
    const std::vector<Ev> got = conn.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ts_ns, -1);
    EXPECT_EQ(got[0].dur_ns, 1000);
  }
  {
    EventQueue q(4);
    RedisConnectionState h(&q);
    tcpStream st;
    const std::string b = "PING\r\n";
    pcap::pkt::TcpPacket p;
    p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    st.packets.emplace_back(p);
    TcpReader r(st);
    const bm::Time epoch = bm::Time::fromUnix(0, 0);
    h.OnRequest(epoch, &r);
    h.OnResponse(epoch.add(bm::Duration(30000)), nullptr);
    auto e = q.recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE((*e)->Timestamp().isZero());
    EXPECT_EQ((*e)->Duration().count(), 30000);
  }
}

// OnRequest without a reader ends the pending commands at its time.
TEST_F(RedisDecoderTest, RequestWithoutReaderEndsPending) {
  Conn conn;
  conn.request("*1\r\n$4\r\nPING\r\n", at(0));
  EXPECT_EQ(conn.handler().OnRequest(at(60000), nullptr), DecoderResponse::DecoderConsumed);
  const std::vector<Ev> got = conn.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dur_ns, 60000);
}

TEST_F(RedisDecoderTest, StateMachine) {
  Conn conn;
  RedisConnectionState& h = conn.handler();
  EXPECT_EQ(h.state(), RedisTransactionState::ST_INIT);
  EXPECT_EQ(h.OnRequest(at(0), nullptr), DecoderResponse::DecoderConsumed);
  EXPECT_EQ(h.state(), RedisTransactionState::ST_RESET);
  EXPECT_EQ(h.origin(), "");
  conn.request("*1\r\n$4\r\nPI", at(0));
  EXPECT_EQ(h.state(), RedisTransactionState::ST_REQ_PROCESSING);
  EXPECT_EQ(h.origin(), "127.0.0.1:40000");
  // A record from the metrics agent changes nothing.
  const Offset saved = h.startingOffset();
  h.OnConninfo(common::MetricAgentData{1, "maxclients", "10000"});
  EXPECT_EQ(h.state(), RedisTransactionState::ST_REQ_PROCESSING);
  EXPECT_EQ(h.startingOffset(), saved);
  h.OnReset();
  EXPECT_EQ(h.state(), RedisTransactionState::ST_RESET);
  EXPECT_EQ(h.startingOffset(), Offset{});
  conn.stream().packets.clear();
  conn.request("PING\r\n", at(0));
  EXPECT_EQ(h.state(), RedisTransactionState::ST_REQ_PROCESSED);
  EXPECT_EQ(h.pendingCount(), 1u);
  h.OnClear();
  EXPECT_EQ(h.state(), RedisTransactionState::ST_INIT);
  EXPECT_EQ(h.origin(), "");
  EXPECT_EQ(h.pendingCount(), 0u);
  EXPECT_EQ(conn.drain().size(), 1u);
}

// A saved position that no longer lies in the stream resets the connection's decoding: pending
// commands are ended, the failure is counted, and nothing is raised.
TEST_F(RedisDecoderTest, StaleResumePositionResets) {
  Conn conn;
  conn.request("PING\r\n*1\r\n$4\r\nPI", at(0));
  EXPECT_EQ(conn.handler().startingOffset(), (Offset{0, 6}));
  // The sniffer replaced the buffered bytes with a shorter segment.
  conn.stream().packets.clear();
  const uint64_t before = invalidResumeCount();
  EXPECT_EQ(conn.request("NG", at(1000)), DecoderResponse::DecoderConsumed);
  EXPECT_EQ(invalidResumeCount(), before + 1);
  EXPECT_EQ(conn.handler().state(), RedisTransactionState::ST_RESET);
  EXPECT_EQ(conn.drain().size(), 1u);
  // Decoding goes on with the next request.
  EXPECT_EQ(conn.request("PING\r\n", at(2000)), DecoderResponse::DecoderConsumed);
  EXPECT_EQ(conn.handler().pendingCount(), 1u);
}

// Parsing and digesting allocate nothing per argument: after warm-up, a pipeline of 100 commands
// costs one block per event (from the allocator, or recycled by the record pool).
TEST_F(RedisDecoderTest, OneAllocationPerEvent) {
  std::string pipeline;
  for (int i = 0; i < 100; ++i) {
    pipeline += fmt::format("*3\r\n$3\r\nSET\r\n$8\r\nkey:{:04}\r\n$5\r\nvalue\r\n", i);
  }
  EventQueue q(1024);
  RedisConnectionState h(&q);
  tcpStream st;
  pcap::pkt::TcpPacket p;
  p.Payload =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pipeline.data()), pipeline.size());
  std::vector<QueryEventPtr> sink;
  sink.reserve(1024);
  for (int round = 0; round < 3; ++round) {
    st.packets.clear();
    st.packets.emplace_back(p);
    TcpReader r(st);
    auto blocks = [] {
      return testkit::allocationCount() + static_cast<long>(query::threadRecordPoolStats().reused);
    };
    const long before = blocks();
    h.OnRequest(at(0), &r);
    const long used = blocks() - before;
    if (round > 0) {
      EXPECT_EQ(used, 100) << "round " << round;
    }
    h.OnResponse(at(3000), nullptr);
    sink.clear();
    while (auto e = q.tryRecv()) {
      sink.push_back(std::move(*e));
    }
    EXPECT_EQ(sink.size(), 100u);
  }
}

}  // namespace
}  // namespace bm::proto::redis

namespace bm::proto::redis {
namespace {

// Inside a batch of frames the events that answers finish are queued together when the batch
// ends; a connection that moves to its task first has what it finished queued, so that the events
// its task adds come after them. Outside a batch an answer queues its events at once.
TEST_F(RedisDecoderTest, ABatchQueuesItsEventsTogetherAndBeforeAConnectionMovesToItsTask) {
  using tcp::sniffer::CapSyncMode;
  using tcp::sniffer::kStatusAsync;
  using tcp::sniffer::testkit::clientKey;
  EventQueue q(64);
  tcp::sniffer::testkit::Rig rig(
      {.mode = CapSyncMode::kAuto, .workers = 2, .handlerFactory = redisHandlerFactory(&q)});
  // What is queued, by connection: "<origin>: <digests in order>; ...".
  auto queued = [&q] {
    std::map<std::string, std::string> by;
    while (auto e = q.tryRecv()) {
      std::string& s = by[std::string((*e)->Origin())];
      s += s.empty() ? "" : ", ";
      s += (*e)->Digest();
    }
    std::string out;
    for (const auto& [origin, digests] : by) {
      out += fmt::format("{}{}: {}", out.empty() ? "" : "; ", origin, digests);
    }
    return out;
  };
  const std::string getA = "*2\r\n$3\r\nGET\r\n$1\r\na\r\n";  // 20 bytes
  const std::string setHead = "*3\r\n$3\r\nSET\r\n$1\r\nb";
  const std::string setTail = "\r\n$1\r\nv\r\n";
  const auto afterSet = static_cast<uint32_t>(1020 + setHead.size() + setTail.size());
  {
    WakeBatch batch;
    rig.c(1, 1000, 5000, getA);
    rig.s(1, 5000, 1020, "$-1\r\n");
    rig.c(2, 1000, 5000, getA);
    rig.s(2, 5000, 1020, "$-1\r\n");
    EXPECT_EQ(q.size(), 0u);
    // A command split over two frames moves connection 1 to its task.
    rig.c(1, 1020, 5005, setHead);
    EXPECT_EQ(rig.sniffer->find(clientKey(1))->syncStatus.load(), kStatusAsync);
    EXPECT_EQ(queued(), "10.0.0.1:1: get a; 10.0.0.1:2: get a");
    rig.c(1, 1020 + static_cast<uint32_t>(setHead.size()), 5005, setTail);
    rig.s(1, 5005, afterSet, "+OK\r\n");
    rig.c(1, afterSet, 5010, getA);
    rig.s(1, 5010, afterSet + 20, "$-1\r\n");
    rig.c(2, 1020, 5005, getA);
    rig.s(2, 5005, 1040, "$-1\r\n");
  }
  rig.idle();
  EXPECT_EQ(queued(), "10.0.0.1:1: set b ?, get a; 10.0.0.1:2: get a");
  rig.c(2, 1040, 5010, getA);
  rig.s(2, 5010, 1060, "$-1\r\n");
  EXPECT_EQ(queued(), "10.0.0.1:2: get a");
}

}  // namespace
}  // namespace bm::proto::redis
