// Test support shared by the reader's property test and its fuzz target: builds a stream from a
// byte string (segment layout, then an operation sequence) and runs the operations on a TcpReader
// and on a plain model of the readable run, comparing every answer and position. Not part of the
// library.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/tcp/sniffer/tcp_reader.h"
#include "core/base/panic.h"

namespace bm::proto::tcp::sniffer::check {

struct Segment {
  uint32_t seq;
  uint32_t ack;
  std::string bytes;
};

// Payload bytes come from a small alphabet so that delimiters are met often.
inline constexpr std::string_view kAlphabet = "\r\n\r\nAB*$";

// Layout: a count byte (1 to 8 segments), then per segment a header byte (low 4 bits: payload
// length; bits 4-5: 0 or 3 follows on, 1 leaves a gap, 2 changes the AckSeq) and its payload
// bytes. The first segment starts at a Seq near the 32-bit wrap. Answers the bytes used.
inline size_t parseLayout(std::span<const uint8_t> in, std::vector<Segment>& segs) {
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < in.size() ? in[at++] : 0; };
  size_t count = next() % 8 + 1;
  uint32_t seq = 0xFFFFFFF0u;
  uint32_t ack = 7;
  for (size_t s = 0; s < count; s++) {
    uint8_t h = next();
    size_t len = h & 0x0F;
    int link = (h >> 4) & 3;
    if (s > 0 && link == 1) {
      seq += 1 + (h >> 6);
    } else if (s > 0 && link == 2) {
      ack++;
    }
    Segment g{seq, ack, {}};
    for (size_t k = 0; k < len; k++) {
      g.bytes.push_back(kAlphabet[next() & 7]);
    }
    seq += static_cast<uint32_t>(len);
    segs.push_back(std::move(g));
  }
  return at;
}

inline tcpStream makeStream(const std::vector<Segment>& segs) {
  tcpStream st;
  for (const Segment& g : segs) {
    TcpPacket p;
    p.Seq = g.seq;
    p.AckSeq = g.ack;
    p.Payload =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(g.bytes.data()), g.bytes.size());
    st.packets.emplace_back(p);
  }
  return st;
}

// The model: segments, a run start (s, o0), bytes of the run consumed p.
class Model {
 public:
  explicit Model(std::vector<Segment> segs) : segs_(std::move(segs)) { setPos(0, 0); }

  // Sets the reader-visible position; an invalid one reads as end of data.
  void setPos(uint32_t ix, uint32_t ofs) {
    ix_ = ix;
    ofs_ = ofs;
    run_.clear();
    where_.clear();
    p_ = 0;
    valid_ = ix < segs_.size() ? ofs <= segs_[ix].bytes.size() : (ix == segs_.size() && ofs == 0);
    if (!valid_ || ix == segs_.size()) {
      return;
    }
    for (size_t i = ix, o = ofs;; i++, o = 0) {
      for (size_t k = o; k < segs_[i].bytes.size(); k++) {
        run_.push_back(segs_[i].bytes[k]);
        where_.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(k + 1)});
      }
      if (i + 1 >= segs_.size() || segs_[i + 1].ack != segs_[i].ack ||
          segs_[i + 1].seq != segs_[i].seq + static_cast<uint32_t>(segs_[i].bytes.size())) {
        break;
      }
    }
  }

  void advance(size_t k) {
    p_ += k;
    if (p_ > 0) {
      ix_ = where_[p_ - 1].ix;
      ofs_ = where_[p_ - 1].ofs;
    }
  }

  std::string_view rest() const { return std::string_view(run_).substr(p_); }
  bool valid() const { return valid_; }
  uint32_t ix() const { return ix_; }
  uint32_t ofs() const { return ofs_; }
  const std::vector<Segment>& segs() const { return segs_; }
  std::vector<Segment>& segs() { return segs_; }

  // The bytes peekSpan should show: the run's bytes in the segment of the next byte.
  std::string_view peek() const {
    if (p_ >= run_.size()) {
      return {};
    }
    uint32_t seg = where_[p_].ix;
    size_t e = p_;
    while (e < run_.size() && where_[e].ix == seg) {
      e++;
    }
    return std::string_view(run_).substr(p_, e - p_);
  }

  PayloadCounts stats() const {
    if (!valid_ || ix_ >= segs_.size()) {
      return {};
    }
    size_t left = segs_[ix_].bytes.size() - ofs_;
    uint32_t following = 0;
    for (size_t i = ix_; i + 1 < segs_.size(); i++) {
      if (segs_[i + 1].ack != segs_[i].ack ||
          segs_[i + 1].seq != segs_[i].seq + static_cast<uint32_t>(segs_[i].bytes.size())) {
        break;
      }
      following++;
    }
    return {static_cast<uint32_t>(segs_.size() - ix_ - (left == 0 ? 1 : 0)),
            (left > 0 ? 1u : 0u) + following, static_cast<uint32_t>(rest().size())};
  }

 private:
  struct Where {
    uint32_t ix;
    uint32_t ofs;
  };
  std::vector<Segment> segs_;
  std::string run_;
  std::vector<Where> where_;
  size_t p_ = 0;
  uint32_t ix_ = 0;
  uint32_t ofs_ = 0;
  bool valid_ = true;
};

inline std::string show(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

inline std::string asString(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// The whole readable run from the reader's position read five ways (one Read, byte by byte, line
// by line with ReadMultiBytes, by ReadBytes of '*', by peekSpan/consume); each must equal want.
inline std::string compareWholeReads(tcpStream& st, uint32_t ix, uint32_t ofs,
                                     std::string_view want) {
  auto fresh = [&] {
    TcpReader r(st);
    r.ix = ix;
    r.offset = ofs;
    return r;
  };
  std::vector<std::pair<std::string, std::string>> got;
  {
    TcpReader r = fresh();
    std::string buf(r.PayloadStats().bytes, '\0');
    IoResult res = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (res.eof || res.n != buf.size() || r.PayloadStats().bytes != 0) {
      return "whole Read of PayloadStats().bytes failed";
    }
    got.emplace_back("whole", buf);
  }
  {
    TcpReader r = fresh();
    std::string s;
    while (auto b = r.ReadByte()) {
      s.push_back(static_cast<char>(*b));
    }
    got.emplace_back("byte by byte", s);
  }
  for (std::string_view delim : {std::string_view("\r\n"), std::string_view("*")}) {
    TcpReader r = fresh();
    std::string s;
    while (auto line = r.ReadMultiBytes(delim)) {
      if (line->size() < delim.size() || !line->ends_with(delim)) {
        return "ReadMultiBytes answer does not end with its delimiter";
      }
      s += *line;
    }
    std::string tail(r.PayloadStats().bytes, '\0');
    if (r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(tail.data()), tail.size())).eof) {
      return "Read of the tail failed";
    }
    got.emplace_back(fmt::format("lines of {}", show(delim)), s + tail);
  }
  {
    TcpReader r = fresh();
    std::string s;
    while (true) {
      std::span<const uint8_t> span = r.peekSpan();
      if (span.empty()) {
        break;
      }
      s += asString(span);
      if (!r.consume(span.size())) {
        return "consume of the whole peekSpan refused";
      }
    }
    got.emplace_back("peekSpan", s);
  }
  for (const auto& [how, s] : got) {
    if (s != want) {
      return fmt::format(R"({} read "{}", want "{}")", how, show(s), show(want));
    }
  }
  return "";
}

// Runs the layout and operations encoded in `in`. Answers the first disagreement, or "".
inline std::string runCheck(std::span<const uint8_t> in) {
  std::vector<Segment> segs;
  size_t at = parseLayout(in, segs);
  tcpStream st = makeStream(segs);
  Model m(segs);
  TcpReader r(st);

  if (std::string e = compareWholeReads(st, 0, 0, m.rest()); !e.empty()) {
    return "from the start: " + e;
  }

  auto next = [&]() -> uint8_t { return at < in.size() ? in[at++] : 0; };
  for (int step = 0; at < in.size() && step < 256; step++) {
    uint8_t op = next() % 10;
    uint8_t arg = next();
    std::string what;
    switch (op) {
      case 0: {
        what = "ReadByte";
        std::optional<uint8_t> b = r.ReadByte();
        std::string_view rest = m.rest();
        if (rest.empty() != !b.has_value() || (b && *b != static_cast<uint8_t>(rest[0]))) {
          return what + " disagrees";
        }
        if (b) {
          m.advance(1);
        }
        break;
      }
      case 1: {
        size_t k = arg % 20;
        what = fmt::format("Read({})", k);
        std::string buf(k, '\0');
        IoResult res = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), k));
        std::string_view rest = m.rest();
        bool short_read = rest.size() < k;
        size_t n = short_read ? rest.size() : k;
        if (res.eof != short_read || res.n != n || buf.substr(0, n) != rest.substr(0, n)) {
          return what + " disagrees";
        }
        if (!short_read) {
          m.advance(k);
        }
        break;
      }
      case 2:
      case 3:
      case 4: {
        std::string delim;
        if (op == 2) {
          delim = std::string(1, kAlphabet[arg & 7]);
        } else if (op == 3) {
          delim = "\r\n";
        } else {
          for (int k = 0; k < (arg & 3); k++) {
            delim.push_back(kAlphabet[(arg >> (2 + k * 2)) & 7]);
          }
        }
        what = fmt::format("ReadMultiBytes(\"{}\")", show(delim));
        std::optional<std::string> got =
            op == 2 ? r.ReadBytes(static_cast<uint8_t>(delim[0])) : r.ReadMultiBytes(delim);
        std::string_view rest = m.rest();
        size_t q = delim.empty() ? 0 : rest.find(delim);
        if (q == std::string_view::npos) {
          if (got) {
            return what + " found a delimiter the run lacks";
          }
        } else {
          size_t len = delim.empty() ? 0 : q + delim.size();
          if (!got || *got != rest.substr(0, len)) {
            return what + " disagrees";
          }
          m.advance(len);
        }
        break;
      }
      case 5: {
        what = "PayloadStats";
        if (r.PayloadStats() != m.stats()) {
          PayloadCounts g = r.PayloadStats();
          PayloadCounts w = m.stats();
          return fmt::format("{} ({}, {}, {}), want ({}, {}, {})", what, g.remaining, g.readable,
                             g.bytes, w.remaining, w.readable, w.bytes);
        }
        break;
      }
      case 6: {
        int whence = arg % 5 == 0 ? 0 : arg % 5 == 4 ? 2 : 1;
        size_t k = (arg >> 3) % 24;
        what = fmt::format("Seek({}, {})", k, whence);
        IoResult res = r.Seek(k, whence);
        if (whence == 2) {
          if (res != IoResult{0, true}) {
            return what + " accepted a bad whence";
          }
          break;
        }
        if (whence == 0) {
          m.setPos(0, 0);
        }
        std::string_view rest = m.rest();
        bool short_seek = rest.size() < k;
        if (res.eof != short_seek || res.n != (short_seek ? rest.size() : k)) {
          return what + " disagrees";
        }
        if (!short_seek) {
          m.advance(k);
        }
        break;
      }
      case 7: {
        std::string_view want = m.peek();
        std::string got = asString(r.peekSpan());
        what = "peekSpan/consume";
        if (got != want || r.ix != m.ix() || r.offset != m.ofs()) {
          return what + " peek disagrees or moved";
        }
        size_t k = arg % (want.size() + 2);
        bool ok = r.consume(k);
        if (ok != (k <= want.size())) {
          return what + " consume disagrees";
        }
        if (ok) {
          m.advance(k);
        }
        break;
      }
      case 8: {
        auto ix = static_cast<uint32_t>(arg % (m.segs().size() + 1));
        uint32_t len = ix < m.segs().size() ? static_cast<uint32_t>(m.segs()[ix].bytes.size()) : 0;
        auto ofs = static_cast<uint32_t>((arg >> 4) % (len + 2));
        what = fmt::format("position ({}, {})", ix, ofs);
        r.ix = ix;
        r.offset = ofs;
        m.setPos(ix, ofs);
        bool threw = false;
        try {
          st.validateStream(ix, ofs);
        } catch (const bm::Panic&) {
          threw = true;
        }
        if (threw == m.valid()) {
          return "validateStream at " + what + " disagrees";
        }
        break;
      }
      case 9: {
        what = "TrimAndSave";
        uint32_t ix = m.ix();
        uint32_t ofs = m.ofs();
        bool was_valid = m.valid();
        Offset o = r.TrimAndSave();
        size_t drop = std::min<size_t>(ix, m.segs().size());
        m.segs().erase(m.segs().begin(), m.segs().begin() + static_cast<std::ptrdiff_t>(drop));
        uint32_t nix = ix > 0 ? 0 : ix;
        if (o != Offset{nix, ofs} || st.packets.size() != m.segs().size()) {
          return what + " disagrees";
        }
        // The bytes still to read are the same as before the trim.
        std::string before(m.rest());
        m.setPos(nix, ofs);
        if (was_valid && m.rest() != before) {
          return what + " lost bytes";
        }
        break;
      }
      default:
        break;
    }
    if (r.ix != m.ix() || r.offset != m.ofs()) {
      return fmt::format("after {} the position is ({}, {}), want ({}, {})", what, r.ix, r.offset,
                         m.ix(), m.ofs());
    }
  }
  if (m.valid()) {
    if (std::string e = compareWholeReads(st, r.ix, r.offset, m.rest()); !e.empty()) {
      return "at the end: " + e;
    }
  }
  return "";
}

}  // namespace bm::proto::tcp::sniffer::check
