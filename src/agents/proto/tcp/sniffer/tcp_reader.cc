#include "agents/proto/tcp/sniffer/tcp_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/base/panic.h"

namespace bm::proto::tcp::sniffer {

namespace {

inline std::span<const uint8_t> payload(const std::vector<SavedPacket>& pk, size_t i) {
  return pk[i]->Payload;
}

// Whether segment i + 1 exists and continues segment i's run: same AckSeq, and it starts where
// segment i ends.
inline bool continues(const std::vector<SavedPacket>& pk, size_t i) {
  if (i + 1 >= pk.size()) {
    return false;
  }
  const TcpPacket& a = *pk[i];
  const TcpPacket& b = *pk[i + 1];
  return b.AckSeq == a.AckSeq && b.Seq == a.Seq + static_cast<uint32_t>(a.Payload.size());
}

}  // namespace

void tcpStream::validateStream(uint32_t ix, uint32_t ofs) const {
  size_t n = packets.size();
  if (ix == n && ofs == 0) {
    return;
  }
  if (ix >= n) {
    throw Panic(fmt::format("validateStream ix={} > len(packets)={} ; ofs={}", ix, n, ofs));
  }
  size_t len = packets[ix]->Payload.size();
  if (ofs > len) {
    throw Panic(fmt::format("validateStream ix={} len(packets)={} ; ofs={} > len(payload)={}", ix,
                            n, ofs, len));
  }
}

bool TcpReader::validPos() const {
  const auto& pk = stream_->packets;
  if (ix < pk.size()) {
    return offset <= payload(pk, ix).size();
  }
  return ix == pk.size() && offset == 0;
}

std::optional<uint32_t> TcpReader::nextNonEmpty(uint32_t i) const {
  const auto& pk = stream_->packets;
  while (continues(pk, i)) {
    i++;
    if (!payload(pk, i).empty()) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<uint8_t> TcpReader::readByteSlow() {
  // The fast path found no byte left in the current segment.
  if (!validPos() || ix >= stream_->packets.size()) {
    return std::nullopt;
  }
  std::optional<uint32_t> j = nextNonEmpty(ix);
  if (!j) {
    return std::nullopt;
  }
  ix = *j;
  offset = 1;
  return payload(stream_->packets, ix)[0];
}

uint64_t TcpReader::readRun(uint8_t* dst, uint64_t n, Pos& end) const {
  end = {ix, offset};
  const auto& pk = stream_->packets;
  if (n == 0 || !validPos() || ix >= pk.size()) {
    return 0;
  }
  uint64_t got = 0;
  uint32_t i = ix;
  uint32_t o = offset;
  while (true) {
    std::span<const uint8_t> p = payload(pk, i);
    uint64_t take = std::min<uint64_t>(n - got, p.size() - o);
    if (take > 0) {
      if (dst != nullptr) {
        std::memcpy(dst + got, p.data() + o, take);
      }
      got += take;
      end = {i, static_cast<uint32_t>(o + take)};
    }
    if (got == n || !continues(pk, i)) {
      return got;
    }
    i++;
    o = 0;
  }
}

IoResult TcpReader::readSlow(std::span<uint8_t> buf) {
  Pos end{};
  uint64_t got = readRun(buf.data(), buf.size(), end);
  if (got < buf.size()) {
    return {static_cast<size_t>(got), true};
  }
  ix = end.ix;
  offset = end.ofs;
  return {buf.size(), false};
}

uint64_t TcpReader::findInRun(std::string_view delim) const {
  const auto& pk = stream_->packets;
  if (delim.empty() || !validPos() || ix >= pk.size()) {
    return 0;
  }
  const auto first = static_cast<uint8_t>(delim[0]);
  uint64_t before = 0;  // bytes of the run before segment i's search start
  uint32_t i = ix;
  uint32_t o = offset;
  while (true) {
    std::span<const uint8_t> p = payload(pk, i);
    size_t from = o;
    while (from < p.size()) {
      const void* hit = std::memchr(p.data() + from, first, p.size() - from);
      if (hit == nullptr) {
        break;
      }
      auto at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p.data());
      // Compare the rest of the delimiter, following the run into later segments.
      size_t k = 1;
      uint32_t ci = i;
      size_t co = at + 1;
      while (k < delim.size()) {
        std::span<const uint8_t> cp = payload(pk, ci);
        if (co == cp.size()) {
          if (!continues(pk, ci)) {
            break;
          }
          ci++;
          co = 0;
          continue;
        }
        if (cp[co] != static_cast<uint8_t>(delim[k])) {
          break;
        }
        k++;
        co++;
      }
      if (k == delim.size()) {
        return before + (at - o) + delim.size();
      }
      from = at + 1;
    }
    before += p.size() - o;
    if (!continues(pk, i)) {
      return 0;
    }
    i++;
    o = 0;
  }
}

std::optional<std::string> TcpReader::readThrough(std::string_view delim) {
  uint64_t len = findInRun(delim);
  if (len == 0) {
    return std::nullopt;
  }
  std::string out(len, '\0');
  Pos end{};
  uint64_t got = readRun(reinterpret_cast<uint8_t*>(out.data()), len, end);
  if (got != len) {
    return std::nullopt;  // cannot happen: the delimiter was found inside the run
  }
  ix = end.ix;
  offset = end.ofs;
  return out;
}

std::optional<std::string> TcpReader::ReadBytes(uint8_t delim) {
  const char d = static_cast<char>(delim);
  return readThrough(std::string_view(&d, 1));
}

std::optional<std::string> TcpReader::ReadMultiBytes(std::string_view delim) {
  if (delim.empty()) {
    return std::string();
  }
  return readThrough(delim);
}

PayloadCounts TcpReader::PayloadStats() {
  const auto& pk = stream_->packets;
  if (!validPos() || ix >= pk.size()) {
    return {};
  }
  if (cache_data_ != pk.data() || cache_size_ != pk.size() || ix < cache_ix_ || ix >= cache_end_) {
    // Measure the run from ix afresh.
    uint32_t end = ix + 1;
    uint64_t after = 0;
    while (continues(pk, end - 1)) {
      after += payload(pk, end).size();
      end++;
    }
    cache_data_ = pk.data();
    cache_size_ = pk.size();
    cache_ix_ = ix;
    cache_end_ = end;
    cache_after_ = after;
  } else {
    // Still inside the same run: drop the segments that the position has passed.
    while (cache_ix_ < ix) {
      cache_ix_++;
      cache_after_ -= payload(pk, cache_ix_).size();
    }
  }
  size_t left = payload(pk, ix).size() - offset;
  uint32_t following = cache_end_ - ix - 1;
  uint64_t bytes = left + cache_after_;
  PayloadCounts c;
  c.remaining = static_cast<uint32_t>(pk.size() - ix - (left == 0 ? 1 : 0));
  c.readable = (left > 0 ? 1 : 0) + following;
  c.bytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, std::numeric_limits<uint32_t>::max()));
  return c;
}

IoResult TcpReader::Seek(uint64_t count, int whence) {
  if (whence == 0) {
    ix = 0;
    offset = 0;
  } else if (whence != 1) {
    return {0, true};
  }
  Pos end{};
  uint64_t got = readRun(nullptr, count, end);
  if (got < count) {
    return {static_cast<size_t>(got), true};
  }
  ix = end.ix;
  offset = end.ofs;
  return {static_cast<size_t>(count), false};
}

Offset TcpReader::TrimAndSave() {
  auto& pk = stream_->packets;
  if (ix > 0) {
    size_t drop = std::min<size_t>(ix, pk.size());
    pk.erase(pk.begin(), pk.begin() + static_cast<std::ptrdiff_t>(drop));
    ix = 0;
    cache_data_ = nullptr;
  }
  return {ix, offset};
}

std::span<const uint8_t> TcpReader::peekSpan() const {
  const auto& pk = stream_->packets;
  if (!validPos() || ix >= pk.size()) {
    return {};
  }
  std::span<const uint8_t> p = payload(pk, ix);
  if (offset < p.size()) {
    return p.subspan(offset);
  }
  std::optional<uint32_t> j = nextNonEmpty(ix);
  if (!j) {
    return {};
  }
  return payload(pk, *j);
}

bool TcpReader::consume(size_t n) {
  if (n == 0) {
    return true;
  }
  const auto& pk = stream_->packets;
  if (!validPos() || ix >= pk.size()) {
    return false;
  }
  std::span<const uint8_t> p = payload(pk, ix);
  if (offset < p.size()) {
    if (n > p.size() - offset) {
      return false;
    }
    offset += static_cast<uint32_t>(n);
    return true;
  }
  std::optional<uint32_t> j = nextNonEmpty(ix);
  if (!j || n > payload(pk, *j).size()) {
    return false;
  }
  ix = *j;
  offset = static_cast<uint32_t>(n);
  return true;
}

}  // namespace bm::proto::tcp::sniffer
