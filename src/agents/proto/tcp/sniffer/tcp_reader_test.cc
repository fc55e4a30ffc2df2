#include "agents/proto/tcp/sniffer/tcp_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/tcp_reader_check.h"
#include "core/base/panic.h"

namespace bm::proto::tcp::sniffer {
namespace {

using check::Segment;
using check::show;

// One step of a scripted reader session, and what it must answer. After every step the reader's
// position must be (ix, ofs).
struct Step {
  enum Kind { kByte, kRead, kBytes, kMulti, kStats, kSeek, kTrim, kSet, kValidate } kind;
  std::string arg;   // kRead/kSeek: count; kBytes/kMulti: delimiter; kSeek: "count,whence"
  std::string want;  // bytes answered; kStats "r,rd,b"; kTrim "ix,ofs"; kValidate panic text
  bool eof = false;  // the read met the end of the data
  uint32_t ix = 0;   // position after the step (kSet/kValidate: the position given)
  uint32_t ofs = 0;
};

struct Case {
  std::string name;
  std::vector<Segment> segs;
  std::vector<Step> steps;
};

std::string statsText(const PayloadCounts& c) {
  return std::to_string(c.remaining) + "," + std::to_string(c.readable) + "," +
         std::to_string(c.bytes);
}

void runStep(tcpStream& st, TcpReader& r, const Step& s) {
  switch (s.kind) {
    case Step::kByte: {
      std::optional<uint8_t> b = r.ReadByte();
      EXPECT_EQ(!b.has_value(), s.eof);
      if (b) {
        EXPECT_EQ(std::string(1, static_cast<char>(*b)), s.want);
      }
      break;
    }
    case Step::kRead: {
      std::string buf(std::stoul(s.arg), '\0');
      IoResult res = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      EXPECT_EQ(res.eof, s.eof);
      EXPECT_EQ(show(buf.substr(0, res.n)), show(s.want));
      break;
    }
    case Step::kBytes:
    case Step::kMulti: {
      std::optional<std::string> got = s.kind == Step::kBytes
                                           ? r.ReadBytes(static_cast<uint8_t>(s.arg[0]))
                                           : r.ReadMultiBytes(s.arg);
      EXPECT_EQ(!got.has_value(), s.eof);
      if (got) {
        EXPECT_EQ(show(*got), show(s.want));
      }
      break;
    }
    case Step::kStats:
      EXPECT_EQ(statsText(r.PayloadStats()), s.want);
      break;
    case Step::kSeek: {
      size_t comma = s.arg.find(',');
      IoResult res =
          r.Seek(std::stoull(s.arg.substr(0, comma)), std::stoi(s.arg.substr(comma + 1)));
      EXPECT_EQ(res.eof, s.eof);
      EXPECT_EQ(std::to_string(res.n), s.want);
      break;
    }
    case Step::kTrim: {
      Offset o = r.TrimAndSave();
      EXPECT_EQ(std::to_string(o.packetIx) + "," + std::to_string(o.packetOffset), s.want);
      EXPECT_EQ(std::to_string(st.packets.size()), s.arg);
      break;
    }
    case Step::kSet:
      r.ix = s.ix;
      r.offset = s.ofs;
      break;
    case Step::kValidate:
      try {
        st.validateStream(s.ix, s.ofs);
        EXPECT_EQ(s.want, "") << "accepted";
      } catch (const Panic& p) {
        EXPECT_EQ(std::string(p.what()), s.want);
      }
      return;  // the position is not the reader's
  }
  EXPECT_EQ(r.ix, s.ix);
  EXPECT_EQ(r.offset, s.ofs);
}

TEST(TcpReaderTest, HandMadeStreams) {
  using S = Step;
  const std::vector<Case> cases = {
      {"contiguous: bytes flow into the next segment",
       {{100, 5, "AB"}, {102, 5, "CD"}},
       {
           {S::kStats, "", "2,2,4", false, 0, 0},
           {S::kByte, "", "A", false, 0, 1},
           {S::kByte, "", "B", false, 0, 2},
           {S::kStats, "", "1,1,2", false, 0, 2},
           {S::kByte, "", "C", false, 1, 1},
           {S::kByte, "", "D", false, 1, 2},
           {S::kByte, "", "", true, 1, 2},
           {S::kStats, "", "0,0,0", false, 1, 2},
           {S::kSet, "", "", false, 0, 0},
           {S::kRead, "4", "ABCD", false, 1, 2},
           {S::kSet, "", "", false, 0, 0},
           {S::kRead, "2", "AB", false, 0, 2},  // ends at the segment's end, not at (1, 0)
           {S::kRead, "0", "", false, 0, 2},
           {S::kRead, "3", "CD", true, 0, 2},
       }},
      {"gap: the run stops before a segment that does not follow on",
       {{100, 5, "AB"}, {103, 5, "CD"}},
       {
           {S::kRead, "3", "AB", true, 0, 0},
           {S::kStats, "", "2,1,2", false, 0, 0},
           {S::kBytes, "C", "", true, 0, 0},
           {S::kSeek, "3,1", "2", true, 0, 0},
           {S::kSeek, "2,1", "2", false, 0, 2},
           {S::kByte, "", "", true, 0, 2},
           {S::kStats, "", "1,0,0", false, 0, 2},
           {S::kSet, "", "", false, 1, 0},
           {S::kRead, "2", "CD", false, 1, 2},
       }},
      {"changed AckSeq: the run stops after the first segment",
       {{100, 5, "AB"}, {102, 6, "CD"}},
       {
           {S::kByte, "", "A", false, 0, 1},
           {S::kByte, "", "B", false, 0, 2},
           {S::kByte, "", "", true, 0, 2},
           {S::kSeek, "0,0", "0", false, 0, 0},
           {S::kStats, "", "2,1,2", false, 0, 0},
       }},
      {"CR at a segment's end, LF in the next",
       {{100, 5, "GET\r"}, {104, 5, "\nX"}},
       {
           {S::kMulti, "\r\n", "GET\r\n", false, 1, 1},
           {S::kMulti, "\r\n", "", true, 1, 1},
           {S::kBytes, "X", "X", false, 1, 2},
       }},
      {"CR at a segment's end, LF after a gap",
       {{100, 5, "GET\r"}, {105, 5, "\nX"}},
       {
           {S::kMulti, "\r\n", "", true, 0, 0},
           {S::kBytes, "\r", "GET\r", false, 0, 4},
           {S::kMulti, "", "", false, 0, 4},
       }},
      {"CR LF in one segment alone",
       {{100, 5, "GET\r"}},
       {
           {S::kMulti, "\r\n", "", true, 0, 0},
           {S::kMulti, "\r", "GET\r", false, 0, 4},
       }},
      {"a partial delimiter does not hide a later one",
       {{1, 1, "a\r\r"}, {4, 1, "\r\nb"}},
       {
           {S::kMulti, "\r\n", "a\r\r\r\n", false, 1, 2},
       }},
      {"TrimAndSave at (2, 3) of four segments",
       {{1, 1, "abc"}, {4, 1, "def"}, {7, 1, "ghij"}, {11, 1, "kl"}},
       {
           {S::kSeek, "9,0", "9", false, 2, 3},
           {S::kTrim, "2", "0,3", false, 0, 3},
           {S::kRead, "3", "jkl", false, 1, 2},
           {S::kValidate, "", "", false, 2, 0},
       }},
      {"TrimAndSave at (0, 5) changes nothing",
       {{1, 1, "abcdefg"}, {8, 1, "h"}},
       {
           {S::kSeek, "5,1", "5", false, 0, 5},
           {S::kTrim, "2", "0,5", false, 0, 5},
       }},
      {"empty segments inside the run are stepped over",
       {{1, 1, "a"}, {2, 1, ""}, {2, 1, ""}, {2, 1, "b"}},
       {
           {S::kByte, "", "a", false, 0, 1},
           {S::kStats, "", "3,3,1", false, 0, 1},
           {S::kByte, "", "b", false, 3, 1},
           {S::kSet, "", "", false, 0, 0},
           {S::kRead, "2", "ab", false, 3, 1},
       }},
      {"Seq wraps at 2^32",
       {{0xFFFFFFFE, 9, "AB"}, {0, 9, "CD"}},
       {
           {S::kRead, "4", "ABCD", false, 1, 2},
       }},
      {"Seek: whence 0 restarts, other whences refuse",
       {{1, 1, "abc"}, {4, 1, "def"}},
       {
           {S::kSeek, "4,1", "4", false, 1, 1},
           {S::kSeek, "1,2", "0", true, 1, 1},
           {S::kSeek, "1,0", "1", false, 0, 1},
           {S::kSeek, "7,0", "6", true, 0, 0},
           {S::kSeek, "6,1", "6", false, 1, 3},
       }},
      {"positions outside the stream read nothing",
       {{1, 1, "abc"}},
       {
           {S::kSet, "", "", false, 1, 0},
           {S::kStats, "", "0,0,0", false, 1, 0},
           {S::kByte, "", "", true, 1, 0},
           {S::kSet, "", "", false, 0, 4},
           {S::kByte, "", "", true, 0, 4},
           {S::kRead, "1", "", true, 0, 4},
           {S::kStats, "", "0,0,0", false, 0, 4},
           {S::kMulti, "c", "", true, 0, 4},
           {S::kSet, "", "", false, 7, 0},
           {S::kRead, "0", "", false, 7, 0},
           {S::kSeek, "1,1", "0", true, 7, 0},
       }},
      {"validateStream",
       {{1, 1, "abc"}, {4, 1, "de"}},
       {
           {S::kValidate, "", "", false, 2, 0},
           {S::kValidate, "", "", false, 0, 3},
           {S::kValidate, "", "", false, 1, 0},
           {S::kValidate, "", "validateStream ix=2 > len(packets)=2 ; ofs=1", false, 2, 1},
           {S::kValidate, "", "validateStream ix=5 > len(packets)=2 ; ofs=0", false, 5, 0},
           {S::kValidate, "", "validateStream ix=1 len(packets)=2 ; ofs=3 > len(payload)=2", false,
            1, 3},
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcpStream st = check::makeStream(c.segs);
    TcpReader r(st);
    for (size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE("step " + std::to_string(i));
      runStep(st, r, c.steps[i]);
    }
  }
}

TEST(TcpReaderTest, EmptyStream) {
  tcpStream st;
  TcpReader r(st);
  EXPECT_FALSE(r.ReadByte().has_value());
  EXPECT_EQ(r.PayloadStats(), PayloadCounts{});
  EXPECT_TRUE(r.peekSpan().empty());
  EXPECT_EQ(r.TrimAndSave(), Offset{});
  EXPECT_NO_THROW(st.validateStream(0, 0));
  Offset o{3, 4};
  o.Reset();
  EXPECT_EQ(o, Offset{});
}

// The reader keeps its memory of the run only while it is true: the stream emptied and refilled
// under it, or the position moved back, must not give stale counts.
TEST(TcpReaderTest, PayloadStatsFollowsChanges) {
  tcpStream st = check::makeStream({{1, 1, "ab"}, {3, 1, "cd"}, {5, 1, "ef"}});
  TcpReader r(st);
  EXPECT_EQ(r.PayloadStats(), (PayloadCounts{3, 3, 6}));
  ASSERT_FALSE(r.Seek(3, 1).eof);
  EXPECT_EQ(r.PayloadStats(), (PayloadCounts{2, 2, 3}));
  r.ix = 0;
  r.offset = 0;
  EXPECT_EQ(r.PayloadStats(), (PayloadCounts{3, 3, 6}));
  st.packets.clear();
  EXPECT_EQ(r.PayloadStats(), PayloadCounts{});
  tcpStream other = check::makeStream({{1, 1, "x"}, {9, 1, "yz"}});
  st.packets = other.packets;
  EXPECT_EQ(r.PayloadStats(), (PayloadCounts{2, 1, 1}));
  ASSERT_TRUE(r.Seek(1, 1).eof == false);
  EXPECT_EQ(r.PayloadStats(), (PayloadCounts{1, 0, 0}));
}

// Random layouts (gaps, AckSeq changes, empty segments, Seq wrap) and random operation mixes: every
// answer is the matching prefix of the readable run, a failed read never moves the position, and
// the run read whole, byte by byte, line by line and span by span agrees.
TEST(TcpReaderTest, RandomLayoutsMatchTheModel) {
  std::mt19937 rng(20240601);
  for (int round = 0; round < 3000; round++) {
    std::vector<uint8_t> in(8 + rng() % 120);
    for (auto& b : in) {
      b = static_cast<uint8_t>(rng());
    }
    std::string err = check::runCheck(in);
    ASSERT_EQ(err, "") << "round " << round;
  }
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer
