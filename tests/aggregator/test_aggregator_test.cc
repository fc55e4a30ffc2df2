#include "tests/aggregator/test_aggregator.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/aggregator/client.h"
#include "core/aggregator/sender.h"
#include "core/telemetry/telemetry.h"
#include "testing/test_kit.h"

namespace bm::testagg {
namespace {

using telemetry::Observation;

// Random observations: names of 0 to 255 bytes, every type code, NaN payloads among the values.
std::vector<Observation> randomObservations(std::mt19937_64& rng, size_t n,
                                            std::vector<std::string>& names) {
  names.clear();
  names.reserve(n);
  std::vector<Observation> obs;
  for (size_t i = 0; i < n; ++i) {
    const size_t len = rng() % 256;
    std::string name(len, '\0');
    for (char& c : name) {
      c = static_cast<char>(rng());
    }
    names.push_back(std::move(name));
  }
  for (size_t i = 0; i < n; ++i) {
    uint64_t bits = rng();
    if (i % 7 == 0) {
      bits |= 0x7ff0000000000001ULL;  // a NaN with a payload
    }
    obs.push_back(
        Observation{77, names[i], std::bit_cast<double>(bits), static_cast<char>(rng()), 99, 0});
  }
  return obs;
}

// Frames as the stream form writes them.
std::string encodeStream(const std::vector<Observation>& obs, size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(limit);
  for (size_t i = 0; i < obs.size();) {
    size_t len = 0;
    const size_t n =
        aggregator::encodeObservationsBinbuf(std::span(obs).subspan(i), std::span(buf), len);
    EXPECT_GT(n, 0u);
    out.append(reinterpret_cast<const char*>(buf.data()), len);
    i += n;
  }
  return out;
}

void expectMatches(const std::vector<Point>& pts, const std::vector<Observation>& obs) {
  ASSERT_EQ(pts.size(), obs.size());
  for (size_t i = 0; i < obs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pts[i].name, obs[i].Name);
    EXPECT_EQ(pts[i].bits, std::bit_cast<uint64_t>(obs[i].Value));  // NaN payloads too
    EXPECT_EQ(pts[i].type, obs[i].Type);
    EXPECT_EQ(pts[i].host, 77u);
    EXPECT_EQ(pts[i].ts, 99u);
  }
}

TEST(FrameStreamDecoder, WholeAndByteByByteAgreeWithTheEncoder) {
  std::mt19937_64 rng(7);
  std::vector<std::string> names;
  const std::vector<Observation> obs = randomObservations(rng, 3000, names);
  const std::string stream = encodeStream(obs, kMaxStreamFrame);

  std::vector<Point> whole;
  Counts cw;
  FrameStreamDecoder dw;
  ASSERT_EQ(dw.feed(stream, whole, cw), FrameStreamDecoder::State::kOk);
  EXPECT_EQ(dw.pending(), 0u);
  expectMatches(whole, obs);

  std::vector<Point> bytewise;
  Counts cb;
  FrameStreamDecoder db;
  for (char c : stream) {
    ASSERT_EQ(db.feed(std::string_view(&c, 1), bytewise, cb), FrameStreamDecoder::State::kOk);
  }
  expectMatches(bytewise, obs);
  EXPECT_EQ(cw.frames, cb.frames);
  EXPECT_EQ(cw.points, obs.size());

  // Datagram-sized frames decode one by one.
  std::vector<uint8_t> buf(kMaxDatagramFrame);
  std::vector<Point> dgram_pts;
  for (size_t i = 0, frame = 1; i < obs.size(); ++frame) {
    size_t len = 0;
    const size_t n =
        aggregator::encodeObservationsBinbuf(std::span(obs).subspan(i), std::span(buf), len);
    ASSERT_GT(n, 0u);
    ASSERT_LE(len, kMaxDatagramFrame);
    ASSERT_TRUE(decodeFrame(std::string_view(reinterpret_cast<const char*>(buf.data()), len),
                            Transport::kUdp, frame, frame, dgram_pts));
    i += n;
  }
  expectMatches(dgram_pts, obs);
}

TEST(FrameStreamDecoder, MalformedFramesAreCounted) {
  const std::string good(
      "\x00\x1b\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02"
      "\x3f\xf0\x00\x00\x00\x00\x00\x00\x63\x01\x78",
      27);
  struct Case {
    std::string name;
    std::string frame;
    bool oversize;
  };
  std::string count_high = good;
  count_high[3] = 2;
  std::string count_low = good;
  count_low[3] = 0;
  std::string name_out = good;
  name_out[25] = 5;
  std::string short_len = good;
  short_len[1] = 10;
  std::string huge = good;
  huge[0] = 0x7f;
  const Case cases[] = {
      {"record count too high", count_high, false}, {"record count too low", count_low, false},
      {"name outside the frame", name_out, false},  {"length below the header", short_len, false},
      {"length over the stream limit", huge, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Point> pts;
    Counts counts;
    FrameStreamDecoder d;
    EXPECT_EQ(d.feed(good + c.frame + good, pts, counts), FrameStreamDecoder::State::kMalformed);
    EXPECT_EQ(pts.size(), 1u);  // the good frame before it
    EXPECT_EQ(counts.malformed, 1u);
    EXPECT_EQ(counts.oversize, c.oversize ? 1u : 0u);
    EXPECT_FALSE(decodeFrame(c.frame, Transport::kUdp, 1, 1, pts));
  }

  struct Line {
    std::string_view text;
    bool ok;
  };
  const Line lines[] = {
      {"x 1.5us t", true},  {"7 x 3 c", true},    {"x NaN g", true},  {"x -Inf d", true},
      {"x 1.5 t", false},   {"x 1us c", false},   {"x 1 q", false},   {"x 1", false},
      {"1 2 x 3 c", false}, {"x abc g", false},   {"0 x 1 c", false}, {"", false},
      {"x 1 cc", false},    {"x 1e400 g", false},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(std::string(l.text));
    std::vector<Point> pts;
    Counts counts;
    decodeTextDatagram(std::string(l.text) + "\n", 1, pts, counts);
    EXPECT_EQ(pts.size(), l.ok ? 1u : 0u);
    EXPECT_EQ(counts.malformed, l.ok ? 0u : 1u);
  }
}

TEST(TestAggregator, CountsWhatARealAggregatorWouldRefuse) {
  testkit::TempDir dir;
  Options opts;
  opts.unix_path = dir.file("s");
  opts.udp_addr = "127.0.0.1:0";
  auto agg = TestAggregator::start(opts);
  ASSERT_TRUE(agg) << agg.error().text();
  TestAggregator& a = **agg;

  // Over UDP: a frame over 508 bytes, and a datagram that is not one whole frame.
  std::mt19937_64 rng(3);
  std::vector<std::string> names;
  std::vector<Observation> obs = randomObservations(rng, 200, names);
  std::vector<uint8_t> buf(kMaxStreamFrame);
  size_t len = 0;
  ASSERT_GT(aggregator::encodeObservationsBinbuf(obs, std::span(buf), len), 0u);
  ASSERT_GT(len, kMaxDatagramFrame);
  auto udp = aggregator::NewClient("udp", a.udpAddr());
  ASSERT_TRUE(udp);
  ASSERT_TRUE((*udp)->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), len)).ok());
  ASSERT_TRUE((*udp)->Write(std::string_view("\x00\x30garbage", 9)).ok());

  // Over the stream: a partial frame at the end of a connection, and a garbage connection.
  auto u = aggregator::UnixClient(dir.file("s"));
  ASSERT_TRUE(u->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), 20)).ok());
  ASSERT_TRUE(a.waitFor([](const View& v) { return v.counts.stream_bytes == 20; }));
  u->Reset();
  auto g = aggregator::UnixClient(dir.file("s"));
  ASSERT_TRUE(g->Write(std::string(100, '\xff')).ok());
  ASSERT_TRUE(
      a.waitFor([](const View& v) { return v.counts.closed == 2 && v.counts.datagrams == 2; }));
  const Counts c = a.counts();
  EXPECT_EQ(c.malformed, 3u);
  EXPECT_EQ(c.oversize, 2u);
  EXPECT_EQ(c.truncated, 1u);
  EXPECT_EQ(c.points, 0u);
}

}  // namespace
}  // namespace bm::testagg
