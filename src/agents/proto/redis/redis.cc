#include "agents/proto/redis/redis.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <utility>

#include "core/digest/redis/digest.h"
#include "core/ident/ident.h"
#include "core/text/ascii.h"
#include "log/log.h"

namespace bm::proto::redis {

std::atomic<bool> KeepQueryText{false};

namespace {

using tcp::sniffer::tcpStream;

// A bulk string longer than this is refused.
constexpr int64_t kMaxBulk = 131072;
// Arrays nest at most this deep (an array at the last level must be empty).
constexpr int kMaxDepth = 3;
// Durations outside [1 us, 1 s) are reported as this value, read downstream as "not measured".
constexpr bm::Duration kNotMeasured{1000};
constexpr bm::Duration kMaxMeasured = bm::kSecond;
// Reused buffers larger than this are given back after the request that grew them.
constexpr size_t kKeepScratch = 256 * 1024;
constexpr size_t kKeepElems = 4096;

constexpr std::string_view kSamplingDisabled = "sampling-disabled";

std::atomic<uint64_t> invalid_resumes{0};

int stateValue(RedisTransactionState s) { return static_cast<int>(s); }

// Whether (ix, ofs) lies inside the stream: the rule of tcpStream::validateStream, answered as a
// value so that a stale position never raises on the capture path.
bool positionValid(const tcpStream& s, uint32_t ix, uint32_t ofs) {
  if (ix == s.packets.size()) {
    return ofs == 0;
  }
  return ix < s.packets.size() && ofs <= s.packets[ix]->Payload.size();
}

// The blank-separated pieces of an inline command line, trimmed, empty pieces dropped: the words
// the digest sees in a command word.
template <class F>
void forEachPiece(std::string_view rest, F&& f) {
  while (!rest.empty()) {
    const size_t blank = rest.find(' ');
    std::string_view piece = blank == std::string_view::npos ? rest : rest.substr(0, blank + 1);
    rest.remove_prefix(piece.size());
    piece = text::TrimSpace(piece);
    if (!piece.empty()) {
      f(piece);
    }
  }
}

size_t pieceCount(std::string_view command) {
  size_t n = 0;
  forEachPiece(command, [&](std::string_view) { ++n; });
  return n;
}

bool isCredentialParameter(std::string_view p) {
  for (std::string_view c :
       {"requirepass", "masterauth", "masteruser", "primaryauth", "primaryuser"}) {
    if (text::equalFoldAscii(p, c)) {
      return true;
    }
  }
  return false;
}

// Marks in `secret` the words (verb first) that carry credentials. Answers whether any did.
bool markCredentials(std::string_view verb, std::span<const std::string_view> w,
                     std::span<uint8_t> secret) {
  bool any = false;
  auto mark = [&](size_t i) {
    if (i < w.size()) {
      secret[i] = 1;
      any = true;
    }
  };
  if (verb == "config") {
    // CONFIG SET name value [name value ...]
    if (w.size() >= 2 && text::equalFoldAscii(w[1], "set")) {
      for (size_t i = 2; i + 1 < w.size(); i += 2) {
        if (isCredentialParameter(w[i])) {
          mark(i + 1);
        }
      }
    }
  } else if (verb == "migrate") {
    // MIGRATE host port key db timeout [COPY] [REPLACE] [AUTH pw] [AUTH2 user pw] [KEYS k...]
    for (size_t i = 6; i < w.size(); ++i) {
      if (text::equalFoldAscii(w[i], "auth")) {
        mark(i + 1);
        i += 1;
      } else if (text::equalFoldAscii(w[i], "auth2")) {
        mark(i + 1);
        mark(i + 2);
        i += 2;
      } else if (text::equalFoldAscii(w[i], "keys")) {
        break;
      }
    }
  } else if (verb == "hello") {
    // HELLO [protover [AUTH user pw] [SETNAME name]]
    for (size_t i = 2; i < w.size(); ++i) {
      if (text::equalFoldAscii(w[i], "auth")) {
        mark(i + 1);
        mark(i + 2);
        i += 2;
      } else if (text::equalFoldAscii(w[i], "setname")) {
        i += 1;
      }
    }
  }
  return any;
}

// A short description of a decoded message for debug lines: kind, element count and bytes, never
// the bytes themselves.
struct MsgShape {
  int kind;
  size_t elements;
  size_t bytes;
};

// The query identifier of a digest text is an MD5 over it, the costliest step of an event; a busy
// server repeats a few digests over and over. Each thread keeps the identifiers of recent digest
// texts in a small direct-mapped table keyed by a cheap hash, compared byte for byte on a hit.
class QueryIdMemo {
 public:
  // Not a good hash, a quick one: the first and last eight bytes and the length. A collision only
  // costs a comparison and an MD5.
  static uint64_t quickHash(std::string_view s) {
    uint64_t a = 0;
    uint64_t b = 0;
    if (s.size() >= 8) {
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + s.size() - 8, 8);
    } else {
      std::memcpy(&a, s.data(), s.size());
    }
    uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ULL) ^ s.size()) * 0xff51afd7ed558ccdULL;
    return h ^ (h >> 29);
  }

  uint64_t idOf(std::string_view digest) {
    if (digest.size() > kMaxText) {
      return ident::IDFromString(digest);
    }
    const uint64_t h = quickHash(digest);
    Slot& s = slots_[h & (kSlots - 1)];
    if (s.hash == h && s.len == digest.size() && std::memcmp(s.text, digest.data(), s.len) == 0) {
      return s.id;
    }
    s.hash = h;
    s.len = static_cast<uint8_t>(digest.size());
    std::memcpy(s.text, digest.data(), digest.size());
    s.id = ident::IDFromString(digest);
    return s.id;
  }

 private:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kMaxText = 46;
  struct Slot {
    uint64_t hash = 0;
    uint64_t id = 0;
    uint8_t len = 0xff;  // no text has this length: an empty slot never matches
    char text[kMaxText];
  };
  std::array<Slot, kSlots> slots_{};
};

uint64_t queryIdOf(std::string_view digest) {
  thread_local QueryIdMemo memo;
  return memo.idOf(digest);
}

}  // namespace

uint64_t invalidResumeCount() { return invalid_resumes.load(std::memory_order_relaxed); }

std::string_view stateName(RedisTransactionState s) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "ST_INIT", "ST_RESET", "ST_REQ_PROCESSING", "ST_REQ_PROCESSED", "ST_CORRUPTED"};
  const auto i = static_cast<size_t>(s);
  return i < kNames.size() ? kNames[i] : std::string_view("ST_UNKNOWN");
}

// --- QueryEvent ---

query::Ref<QueryEvent> QueryEvent::make(const Fields& f) {
  const size_t tail = query::packedSize<3>({f.origin, f.text, f.digest});
  return query::makeRefWithTail<QueryEvent>(tail, f);
}

QueryEvent::QueryEvent(std::span<char> tail, const Fields& f)
    : query_(f.query),
      verb_(f.verb),
      timestamp_(f.timestamp),
      text_empty_reason_(f.text_kept ? std::string_view() : kSamplingDisabled) {
  const auto v = query::packTexts<3>(tail, {f.origin, f.text, f.digest});
  origin_ = v[0];
  text_ = v[1];
  digest_ = v[2];
}

// --- RedisConnectionState ---

RedisConnectionState::RedisConnectionState(EventQueue* events) : events_(events) { OnClear(); }

RedisConnectionState::~RedisConnectionState() = default;

void RedisConnectionState::OnClear() {
  log::Debugf("{{{}}} #### OnClear state {} {}", origin_, stateValue(state_), stateName(state_));
  origin_.clear();
  resetConnection();
}

void RedisConnectionState::OnConninfo(const common::MetricAgentData& /*record*/) {}

void RedisConnectionState::OnReset() { resetConnection(); }

void RedisConnectionState::resetConnection() {
  starting_offset_.Reset();
  sendEvents(bm::Time());
  state_ = origin_.empty() ? RedisTransactionState::ST_INIT : RedisTransactionState::ST_RESET;
}

DecoderResponse RedisConnectionState::OnRequest(bm::Time t, TcpReader* reader) {
  if (origin_.empty() && reader != nullptr && !reader->stream().packets.empty()) {
    origin_ = reader->stream().packets[0]->GetSrc();
  }
  if (state_ == RedisTransactionState::ST_INIT) {
    log::Debugf("{{{}}} #### OnRequest state {} {} INIT->RESET reader={}", origin_,
                stateValue(state_), stateName(state_), reader != nullptr);
    state_ = RedisTransactionState::ST_RESET;
  } else {
    log::Debugf("{{{}}} #### OnRequest state {} {} ofs={{{} {}}} reader={}", origin_,
                stateValue(state_), stateName(state_), starting_offset_.packetIx,
                starting_offset_.packetOffset, reader != nullptr);
  }
  if (reader == nullptr) {
    starting_offset_.Reset();
    sendEvents(t);
    return DecoderResponse::DecoderConsumed;
  }
  if (state_ == RedisTransactionState::ST_REQ_PROCESSING) {
    if (!positionValid(reader->stream(), starting_offset_.packetIx,
                       starting_offset_.packetOffset)) {
      // The saved position no longer lies in the buffered stream: this connection's decoding
      // starts afresh rather than failing the capture.
      invalid_resumes.fetch_add(1, std::memory_order_relaxed);
      log::Debugf("{{{}}} invalid resume position ix={} ofs={} packets={}: decoding reset", origin_,
                  starting_offset_.packetIx, starting_offset_.packetOffset,
                  reader->stream().packets.size());
      resetConnection();
      return DecoderResponse::DecoderConsumed;
    }
    reader->ix = starting_offset_.packetIx;
    reader->offset = starting_offset_.packetOffset;
  } else {
    state_ = RedisTransactionState::ST_REQ_PROCESSING;
  }
  on_request_ts_ = t;
  return processLoop(*reader, "Request");
}

DecoderResponse RedisConnectionState::OnResponse(bm::Time t, TcpReader* /*reader*/) {
  log::Debugf("{{{}}} #### OnResponse state {} {} ofs={{{} {}}}", origin_, stateValue(state_),
              stateName(state_), starting_offset_.packetIx, starting_offset_.packetOffset);
  sendEvents(t);
  return DecoderResponse::DecoderConsumed;
}

void RedisConnectionState::sendEvents(bm::Time end) {
  if (pending_events_.empty()) {
    return;
  }
  if (end.isZero()) {
    end = pending_events_.back()->Timestamp();
  }
  for (auto& ev : pending_events_) {
    bm::Duration d = end.sub(ev->Timestamp());
    if (d < kNotMeasured || d >= kMaxMeasured) {
      d = kNotMeasured;
    }
    ev->setDuration(d);
    if (events_ != nullptr) {
      events_->send(QueryEventPtr(std::move(ev)));
    }
    ev.reset();
  }
  pending_events_.clear();
}

// --- Parsing ---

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
  std::span<const uint8_t> s = r.peekSpan();
  if (s.empty()) {
    return false;
  }
  {
    const auto* p = reinterpret_cast<const char*>(s.data());
    const size_t n = s.size();
    size_t from = 0;
    while (from < n) {
      const void* cr = std::memchr(p + from, '\r', n - from);
      if (cr == nullptr) {
        break;
      }
      const size_t i = static_cast<const char*>(cr) - p;
      if (i + 1 >= n) {
        break;  // the LF, if any, is in the next segment
      }
      if (p[i + 1] == '\n') {
        e.ptr = p;
        e.len = static_cast<uint32_t>(i);
        e.in_scratch = false;
        r.consume(i + 2);
        return true;
      }
      from = i + 1;
    }
  }
  const uint32_t ix = r.ix;
  const uint32_t ofs = r.offset;
  const size_t mark = scratch_.size();
  bool prev_cr = false;
  for (;;) {
    s = r.peekSpan();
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
    size_t from = 0;
    while (from < n) {
      const void* cr = std::memchr(p + from, '\r', n - from);
      if (cr == nullptr) {
        break;
      }
      const size_t i = static_cast<const char*>(cr) - p;
      if (i + 1 < n && p[i + 1] == '\n') {
        scratch_.append(p, i);
        e.in_scratch = true;
        e.off = static_cast<uint32_t>(mark);
        e.len = static_cast<uint32_t>(scratch_.size() - mark);
        r.consume(i + 2);
        return true;
      }
      from = i + 1;
    }
    scratch_.append(p, n);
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

// --- Requests ---

DecoderResponse RedisConnectionState::processLoop(TcpReader& r, std::string_view label) {
  uint32_t counter = 0;
  last_made_event_ = false;
  while (!r.peekSpan().empty()) {
    elems_.clear();
    scratch_.clear();
    const RedisMsgType kind = readFlatCommand(r) ? RedisMsgType::MsgArray : getMsg(r, 0);
    if (kind == RedisMsgType::MsgIncomplete) {
      log::Debugf("{{{}}} {}[{}/{}] EOF PACKET", origin_, label, counter, 1);
      starting_offset_ = r.TrimAndSave();
      return DecoderResponse::DecoderNeedMore;
    }
    if (!handleMessage(kind, label, counter)) {
      state_ = RedisTransactionState::ST_CORRUPTED;
      starting_offset_.Reset();
      return DecoderResponse::DecoderConsumed;
    }
    ++counter;
  }
  log::Debugf("{{{}}} {} consumed packets containing {} msg", origin_, label, counter);
  state_ = RedisTransactionState::ST_REQ_PROCESSED;
  starting_offset_.Reset();
  r.stream().packets.clear();
  r.ix = 0;
  r.offset = 0;
  if (scratch_.capacity() > kKeepScratch) {
    std::string().swap(scratch_);
  }
  if (elems_.capacity() > kKeepElems) {
    std::vector<Elem>().swap(elems_);
    std::vector<std::string_view>().swap(args_);
  }
  return DecoderResponse::DecoderConsumed;
}

bool RedisConnectionState::handleMessage(RedisMsgType kind, std::string_view label,
                                         uint32_t counter) {
  const bool prev_made_event = last_made_event_;
  last_made_event_ = false;
  auto shape = [&](size_t at) {
    MsgShape m{static_cast<int>(elems_[at].kind), 0, 0};
    for (size_t i = at + 1; i < elems_[at].end; i = elems_[i].end) {
      ++m.elements;
    }
    for (size_t i = at; i < elems_[at].end; ++i) {
      m.bytes += elems_[i].len;
    }
    return m;
  };
  switch (kind) {
    case RedisMsgType::MsgEmptyLine:
      return true;
    case RedisMsgType::MsgString: {
      args_.clear();
      const std::string_view command = textOf(elems_[0]);
      if (!makeEvent(command, args_) && prev_made_event && log::Enabled(log::DEBUG)) {
        const MsgShape m = shape(0);
        log::Debugf("{{{}}} {}[{}/{}] [UNKVERB:{} bytes] {{msg:{} bytes:{}}}", origin_, label,
                    counter, 1, command.size(), m.kind, m.bytes);
      }
      return true;
    }
    case RedisMsgType::MsgArray:
      break;
    default:
      log::Debugf("{{{}}} {}[{}/{}] CORRUPT PACKET [{}]", origin_, label, counter, 1,
                  static_cast<int>(kind));
      return false;
  }
  size_t at = 0;
  for (int level = 0;; ++level) {
    const Elem& a = elems_[at];
    if (log::Enabled(log::DEBUG)) {
      const MsgShape m = shape(at);
      if (level == 0) {
        log::Debugf("{{{}}} {}[{}/{}] OK PACKET [arraylen:{}] {{msg:{} elements:{} bytes:{}}}",
                    origin_, label, counter, level + 1, m.elements, m.kind, m.elements, m.bytes);
      } else {
        log::Debugf("{{{}}} {}[{}/{}] [arraylen:{}]", origin_, label, counter, level + 1,
                    m.elements);
      }
    }
    const size_t first = at + 1;
    if (first >= a.end) {
      return true;  // an empty array produces nothing
    }
    args_.clear();
    for (size_t i = elems_[first].end; i < a.end; i = elems_[i].end) {
      const Elem& e = elems_[i];
      if (e.kind == RedisMsgType::MsgString || e.kind == RedisMsgType::MsgInteger) {
        args_.push_back(textOf(e));
      } else {
        args_.emplace_back("?");
      }
    }
    const Elem& f = elems_[first];
    if (f.kind == RedisMsgType::MsgString) {
      const std::string_view command = textOf(f);
      if (!makeEvent(command, args_) && prev_made_event) {
        log::Debugf("{{{}}} {}[{}/{}] [UNKVERB:{} bytes]", origin_, label, counter, level + 2,
                    command.size());
      }
      return true;
    }
    if (f.kind != RedisMsgType::MsgArray) {
      log::Debugf("{{{}}} {}[{}/{}] CORRUPT PACKET [{}]", origin_, label, counter, level + 2,
                  static_cast<int>(f.kind));
      return false;
    }
    at = first;
  }
}

bool RedisConnectionState::makeEvent(std::string_view command,
                                     std::span<const std::string_view> args) {
  const std::string_view verb = digest::redis::Digest(command, args, digest_);
  if (verb.empty()) {
    return false;
  }
  const bool keep = KeepQueryText.load(std::memory_order_relaxed);
  if (keep) {
    buildText(verb, command, args);
  } else {
    text_.clear();
  }
  QueryEvent::Fields f;
  f.query = queryIdOf(digest_);
  f.origin = origin_;
  f.verb = verb;
  f.text = text_;
  f.digest = digest_;
  f.timestamp = on_request_ts_;
  f.text_kept = keep;
  pending_events_.push_back(QueryEvent::make(f));
  last_made_event_ = true;
  return true;
}

void RedisConnectionState::buildText(std::string_view verb, std::string_view command,
                                     std::span<const std::string_view> args) {
  text_.clear();
  if (verb == "auth") {
    text_ = !args.empty() || pieceCount(command) > 1 ? "auth ?" : "auth";
    return;
  }
  if (verb == "config" || verb == "migrate" || verb == "hello") {
    words_.clear();
    forEachPiece(command, [&](std::string_view p) { words_.push_back(p); });
    words_.insert(words_.end(), args.begin(), args.end());
    secret_.assign(words_.size(), 0);
    if (markCredentials(verb, words_, secret_)) {
      for (size_t i = 0; i < words_.size(); ++i) {
        if (i > 0) {
          text_ += ' ';
        }
        text_.append(secret_[i] != 0 ? std::string_view("?") : words_[i]);
      }
      trimText();
      return;
    }
  }
  text_.append(command);
  text_ += ' ';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      text_ += ' ';
    }
    text_.append(args[i]);
  }
  trimText();
}

void RedisConnectionState::trimText() {
  const std::string_view t = text::TrimSpace(text_);
  if (t.size() != text_.size()) {
    const auto lead = static_cast<size_t>(t.data() - text_.data());
    text_.erase(lead + t.size());
    text_.erase(0, lead);
  }
}

TcpConnectionHandlerFactory redisHandlerFactory(EventQueue* events) {
  return [events]() -> std::unique_ptr<TcpConnectionHandler> {
    return std::make_unique<RedisConnectionState>(events);
  };
}

}  // namespace bm::proto::redis
