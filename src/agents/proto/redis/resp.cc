// RESP reading: one protocol message at a time from the readable run of a TcpReader into the
// element list, with views into the segments where a text lies in one and copies in scratch_
// where it crosses segments.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "agents/proto/redis/redis.h"

namespace bm::proto::redis {

namespace {

// A bulk string longer than this is refused.
constexpr int64_t kMaxBulk = 131072;
// Arrays nest at most this deep (an array at the last level must be empty).
constexpr int kMaxDepth = 3;

constexpr size_t kNoCrlf = static_cast<size_t>(-1);

// The position of the first CR LF that lies wholly in p[0, n), or kNoCrlf.
size_t crlfIn(const char* p, size_t n) {
  size_t from = 0;
  while (from < n) {
    const void* cr = std::memchr(p + from, '\r', n - from);
    if (cr == nullptr) {
      break;
    }
    const size_t i = static_cast<const char*>(cr) - p;
    if (i + 1 < n && p[i + 1] == '\n') {
      return i;
    }
    from = i + 1;
  }
  return kNoCrlf;
}

}  // namespace

std::string_view RedisConnectionState::textOf(const Elem& e) const {
  if (e.in_scratch) {
    return std::string_view(scratch_).substr(e.off, e.len);
  }
  return std::string_view(e.ptr, e.len);
}

RedisMsgType RedisConnectionState::getMsg(TcpReader& r, int depth) {
  if (depth == kMaxDepth) {
    return RedisMsgType::MsgInvalid;
  }
  const uint32_t ix = r.ix;
  const uint32_t ofs = r.offset;
  const size_t elems_mark = elems_.size();
  const size_t scratch_mark = scratch_.size();
  const RedisMsgType kind = readMsg(r, depth);
  if (kind == RedisMsgType::MsgInvalid || kind == RedisMsgType::MsgIncomplete) {
    // Back to the message's start; the position came from this stream, so it is valid.
    r.ix = ix;
    r.offset = ofs;
    elems_.resize(elems_mark);
    scratch_.resize(scratch_mark);
  }
  return kind;
}

// Reads of this family answer MsgIncomplete as soon as one meets the end of the readable data,
// MsgInvalid when the bytes cannot form a message.
RedisMsgType RedisConnectionState::readMsg(TcpReader& r, int depth) {
  const uint32_t start_ix = r.ix;
  const uint32_t start_ofs = r.offset;
  const std::optional<uint8_t> first = r.ReadByte();
  if (!first) {
    return RedisMsgType::MsgIncomplete;
  }
  switch (*first) {
    case '\r': {
      const std::optional<uint8_t> lf = r.ReadByte();
      if (!lf) {
        return RedisMsgType::MsgIncomplete;
      }
      return *lf == '\n' ? RedisMsgType::MsgEmptyLine : RedisMsgType::MsgInvalid;
    }
    case '$': {
      int64_t n = 0;
      bool corrupt = false;
      if (!readInt(r, n, corrupt)) {
        return corrupt ? RedisMsgType::MsgInvalid : RedisMsgType::MsgIncomplete;
      }
      if (n < 0 || n > kMaxBulk) {
        return RedisMsgType::MsgInvalid;
      }
      Elem e;
      e.kind = RedisMsgType::MsgString;
      if (n == 0) {
        for (const uint8_t want : {uint8_t{'\r'}, uint8_t{'\n'}}) {
          const std::optional<uint8_t> b = r.ReadByte();
          if (!b) {
            return RedisMsgType::MsgIncomplete;
          }
          if (*b != want) {
            return RedisMsgType::MsgInvalid;
          }
        }
      } else {
        bool bad_end = false;
        if (!readBulk(r, static_cast<uint32_t>(n), e, bad_end)) {
          return bad_end ? RedisMsgType::MsgInvalid : RedisMsgType::MsgIncomplete;
        }
      }
      e.end = static_cast<uint32_t>(elems_.size() + 1);
      elems_.push_back(e);
      return RedisMsgType::MsgString;
    }
    case '*': {
      int64_t n = 0;
      bool corrupt = false;
      if (!readInt(r, n, corrupt)) {
        return corrupt ? RedisMsgType::MsgInvalid : RedisMsgType::MsgIncomplete;
      }
      if (n < -1) {
        return RedisMsgType::MsgInvalid;
      }
      const size_t at = elems_.size();
      Elem a;
      a.kind = RedisMsgType::MsgArray;
      elems_.push_back(a);
      // The count comes from the wire: elements are read one by one, never reserved.
      for (int64_t read = 0; read < n; ++read) {
        const RedisMsgType k = getMsg(r, depth + 1);
        if (k == RedisMsgType::MsgInvalid || k == RedisMsgType::MsgIncomplete) {
          return k;
        }
      }
      elems_[at].end = static_cast<uint32_t>(elems_.size());
      return RedisMsgType::MsgArray;
    }
    case '+':
    case '-': {
      Elem e;
      if (!readLine(r, e)) {
        return RedisMsgType::MsgIncomplete;
      }
      e.kind = *first == '+' ? RedisMsgType::MsgString : RedisMsgType::MsgError;
      e.end = static_cast<uint32_t>(elems_.size() + 1);
      elems_.push_back(e);
      return e.kind;
    }
    case ':': {
      int64_t v = 0;
      bool corrupt = false;
      if (!readInt(r, v, corrupt)) {
        return corrupt ? RedisMsgType::MsgInvalid : RedisMsgType::MsgIncomplete;
      }
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof(buf), v);
      Elem e;
      e.kind = RedisMsgType::MsgInteger;
      e.in_scratch = true;
      e.off = static_cast<uint32_t>(scratch_.size());
      e.len = static_cast<uint32_t>(res.ptr - buf);
      scratch_.append(buf, e.len);
      e.end = static_cast<uint32_t>(elems_.size() + 1);
      elems_.push_back(e);
      return RedisMsgType::MsgInteger;
    }
    default:
      break;
  }
  if ((*first >= 'A' && *first <= 'Z') || (*first >= 'a' && *first <= 'z')) {
    // An inline command: the whole line, its first byte included.
    r.ix = start_ix;
    r.offset = start_ofs;
    Elem e;
    if (!readLine(r, e)) {
      return RedisMsgType::MsgIncomplete;
    }
    e.kind = RedisMsgType::MsgString;
    e.end = static_cast<uint32_t>(elems_.size() + 1);
    elems_.push_back(e);
    return RedisMsgType::MsgString;
  }
  return RedisMsgType::MsgInvalid;
}

// Digits accumulate unsigned, so an overlong number wraps around (modulo 2^64) as it does in
// two's complement, without undefined behaviour. False with corrupt set for "empty int" and
// "corrupt int", false with corrupt clear at the end of the data.
bool RedisConnectionState::readInt(TcpReader& r, int64_t& v, bool& corrupt) {
  corrupt = false;
  std::optional<uint8_t> b = r.ReadByte();
  if (!b) {
    return false;
  }
  bool negative = false;
  if (*b == '-') {
    negative = true;
    b = r.ReadByte();
    if (!b) {
      return false;
    }
  }
  if (*b == '\r') {
    corrupt = true;  // empty int
    return false;
  }
  uint64_t acc = 0;
  for (;;) {
    if (*b >= '0' && *b <= '9') {
      acc = acc * 10 + (*b - '0');
    } else if (*b == '\r') {
      break;
    } else {
      corrupt = true;  // corrupt int
      return false;
    }
    b = r.ReadByte();
    if (!b) {
      return false;
    }
  }
  b = r.ReadByte();
  if (!b) {
    return false;
  }
  if (*b != '\n') {
    corrupt = true;  // corrupt int
    return false;
  }
  v = static_cast<int64_t>(negative ? 0 - acc : acc);
  return true;
}

// The bytes up to the first CR LF of the readable run (the CR LF is consumed, not kept). A line
// inside one segment is a view into it; one that crosses segments is gathered in scratch_.
bool RedisConnectionState::readLine(TcpReader& r, Elem& e) {
  const uint32_t ix = r.ix;
  const uint32_t ofs = r.offset;
  const size_t mark = scratch_.size();
  bool gathered = false;  // scratch_ holds the line's bytes from earlier segments
  bool prev_cr = false;
  for (;;) {
    const std::span<const uint8_t> s = r.peekSpan();
    if (s.empty()) {
      r.ix = ix;
      r.offset = ofs;
      scratch_.resize(mark);
      return false;
    }
    const auto* p = reinterpret_cast<const char*>(s.data());
    const size_t n = s.size();
    if (prev_cr && p[0] == '\n') {
      e.in_scratch = true;
      e.off = static_cast<uint32_t>(mark);
      e.len = static_cast<uint32_t>(scratch_.size() - mark - 1);
      r.consume(1);
      return true;
    }
    const size_t i = crlfIn(p, n);
    if (i != kNoCrlf) {
      if (gathered) {
        scratch_.append(p, i);
        e.in_scratch = true;
        e.off = static_cast<uint32_t>(mark);
        e.len = static_cast<uint32_t>(scratch_.size() - mark);
      } else {
        e.ptr = p;
        e.len = static_cast<uint32_t>(i);
        e.in_scratch = false;
      }
      r.consume(i + 2);
      return true;
    }
    scratch_.append(p, n);
    gathered = true;
    prev_cr = p[n - 1] == '\r';
    r.consume(n);
  }
}

// Exactly n bytes and a CR LF. False with bad_end set when the two bytes after the n are not
// CR LF, false with it clear when the readable run ends first (position unchanged then).
bool RedisConnectionState::readBulk(TcpReader& r, uint32_t n, Elem& e, bool& bad_end) {
  bad_end = false;
  const size_t need = size_t{n} + 2;
  std::span<const uint8_t> s = r.peekSpan();
  if (s.size() >= need) {
    if (s[n] != '\r' || s[n + 1] != '\n') {
      bad_end = true;
      return false;
    }
    e.ptr = reinterpret_cast<const char*>(s.data());
    e.len = n;
    e.in_scratch = false;
    r.consume(need);
    return true;
  }
  const uint32_t ix = r.ix;
  const uint32_t ofs = r.offset;
  const size_t mark = scratch_.size();
  size_t left = need;
  while (left > 0) {
    s = r.peekSpan();
    if (s.empty()) {
      r.ix = ix;
      r.offset = ofs;
      scratch_.resize(mark);
      return false;
    }
    const size_t take = std::min(left, s.size());
    scratch_.append(reinterpret_cast<const char*>(s.data()), take);
    r.consume(take);
    left -= take;
  }
  if (scratch_[mark + n] != '\r' || scratch_[mark + n + 1] != '\n') {
    bad_end = true;
    return false;
  }
  e.in_scratch = true;
  e.off = static_cast<uint32_t>(mark);
  e.len = n;
  return true;
}

namespace {

// Digits and a CR LF at p, as readInt reads them, limited to lengths that cannot wrap around.
// Advances p past the LF.
inline bool flatUint(const char*& p, const char* end, uint64_t& v) {
  const char* q = p;
  uint64_t acc = 0;
  while (q < end && *q >= '0' && *q <= '9' && q - p < 10) {
    acc = acc * 10 + static_cast<uint64_t>(*q - '0');
    ++q;
  }
  if (q == p || end - q < 2 || q[0] != '\r' || q[1] != '\n') {
    return false;
  }
  v = acc;
  p = q + 2;
  return true;
}

constexpr uint64_t kFlatMaxArgs = 256;

}  // namespace

bool RedisConnectionState::readFlatCommand(TcpReader& r) {
  const std::span<const uint8_t> s = r.peekSpan();
  if (s.empty() || s[0] != '*') {
    return false;
  }
  const char* const start = reinterpret_cast<const char*>(s.data());
  const char* const end = start + s.size();
  const char* p = start + 1;
  uint64_t n = 0;
  if (!flatUint(p, end, n) || n == 0 || n > kFlatMaxArgs) {
    return false;
  }
  const size_t base = elems_.size();
  elems_.resize(base + 1 + n);
  Elem* const out = elems_.data() + base;
  for (uint64_t i = 1; i <= n; ++i) {
    uint64_t len = 0;
    if (p == end || *p != '$' || !flatUint(++p, end, len) || len == 0 ||
        len > static_cast<uint64_t>(kMaxBulk) || static_cast<uint64_t>(end - p) < len + 2 ||
        p[len] != '\r' || p[len + 1] != '\n') {
      elems_.resize(base);
      return false;
    }
    Elem& e = out[i];
    e.ptr = p;
    e.off = 0;
    e.len = static_cast<uint32_t>(len);
    e.end = static_cast<uint32_t>(base + i + 1);
    e.kind = RedisMsgType::MsgString;
    e.in_scratch = false;
    p += len + 2;
  }
  out[0] = Elem{};
  out[0].kind = RedisMsgType::MsgArray;
  out[0].end = static_cast<uint32_t>(base + 1 + n);
  r.consume(static_cast<size_t>(p - start));
  return true;
}

}  // namespace bm::proto::redis
