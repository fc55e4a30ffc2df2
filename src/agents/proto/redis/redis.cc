// The decoder's state machine over a connection's requests and answers, and the timing and
// sending of events. RESP reading is in resp.cc, the commands and their records in command.cc.
#include "agents/proto/redis/redis.h"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <utility>

#include "core/base/wake_batch.h"
#include "core/digest/redis/command_table.h"
#include "core/text/ascii.h"
#include "log/log.h"

namespace bm::proto::redis {

namespace {

using tcp::sniffer::tcpStream;

// Durations outside [1 us, 1 s) are reported as this value, read downstream as "not measured".
constexpr bm::Duration kNotMeasured{1000};
constexpr bm::Duration kMaxMeasured = bm::kSecond;
// Reused buffers larger than this are given back after the request that grew them.
constexpr size_t kKeepScratch = 256 * 1024;
constexpr size_t kKeepElems = 4096;

std::atomic<uint64_t> invalid_resumes{0};

// Inside a batch of frames (a WakeBatch), the events this thread's connections finish are kept
// here and queued in one send when the batch ends, when it holds kStagedRun of them, or when a
// connection moves to another flow: an unpipelined client answers one command per frame, and one
// send per event would cost a queue hand-off each. Order per connection is kept, since a
// connection's events all pass here while it stays on this thread.
//
// The run is short on purpose: a receiver on another CPU spins some microseconds before it parks,
// and 16 unpipelined answers come within that, so it stays awake; with runs of 64 it parked
// between them, and with its wake-up held for the batch the queue filled and the capture waited
// for room (measured: about a tenth slower on all CPUs, the same on one).
constexpr size_t kStagedRun = 16;

struct Staged {
  EventQueue* queue = nullptr;
  std::vector<query::Ref<QueryEvent>> events;
  std::vector<query::Ref<QueryEvent>> sending;
};

thread_local Staged t_staged;

void sendStaged(void* /*unused*/) {
  Staged& st = t_staged;
  if (st.events.empty()) {
    return;
  }
  // Sent from a list of its own: a send that waits flushes what is staged, and finds it empty.
  st.events.swap(st.sending);
  // Events not sent (the queue closed meanwhile) are dropped with the list.
  st.queue->sendAll(std::make_move_iterator(st.sending.begin()),
                    std::make_move_iterator(st.sending.end()));
  st.sending.clear();
}

void queueEvents(EventQueue* q, std::vector<query::Ref<QueryEvent>>& events) {
  Staged& st = t_staged;
  if (!WakeBatch::open()) {
    q->sendAll(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    return;
  }
  if (st.queue != q) {
    sendStaged(nullptr);
    st.queue = q;
  }
  if (st.events.empty()) {
    (void)WakeBatch::stage(nullptr, &sendStaged);
  }
  st.events.insert(st.events.end(), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
  if (st.events.size() >= kStagedRun) {
    sendStaged(nullptr);
  }
}

int stateValue(RedisTransactionState s) { return static_cast<int>(s); }

// Whether (ix, ofs) lies inside the stream: the rule of tcpStream::validateStream, answered as a
// value so that a stale position never raises on the capture path.
bool positionValid(const tcpStream& s, uint32_t ix, uint32_t ofs) {
  if (ix == s.packets.size()) {
    return ofs == 0;
  }
  return ix < s.packets.size() && ofs <= s.packets[ix]->Payload.size();
}

}  // namespace

uint64_t invalidResumeCount() { return invalid_resumes.load(std::memory_order_relaxed); }

std::string_view stateName(RedisTransactionState s) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "ST_INIT", "ST_RESET", "ST_REQ_PROCESSING", "ST_REQ_PROCESSED", "ST_CORRUPTED"};
  const auto i = static_cast<size_t>(s);
  return i < kNames.size() ? kNames[i] : std::string_view("ST_UNKNOWN");
}

// --- RedisConnectionState ---

RedisConnectionState::RedisConnectionState(EventQueue* events) : events_(events) { OnClear(); }

RedisConnectionState::~RedisConnectionState() = default;

void RedisConnectionState::OnClear() {
  log::Debugf("{{{}}} #### OnClear state {} {}", origin_, stateValue(state_), stateName(state_));
  origin_.clear();
  resync_ = false;
  scanning_ = false;
  resetConnection();
}

void RedisConnectionState::OnConninfo(const common::MetricAgentData& /*record*/) {}

void RedisConnectionState::OnReset() {
  // A new message after an answer: its bytes are decoded from its start, as after a corrupt one.
  resync_ = false;
  scanning_ = false;
  resetConnection();
}

void RedisConnectionState::OnGap() {
  log::Debugf("{{{}}} #### OnGap state {} {} ofs={{{} {}}}", origin_, stateValue(state_),
              stateName(state_), starting_offset_.packetIx, starting_offset_.packetOffset);
  starting_offset_.Reset();
  if (state_ == RedisTransactionState::ST_REQ_PROCESSING) {
    state_ = origin_.empty() ? RedisTransactionState::ST_INIT : RedisTransactionState::ST_RESET;
  }
  resync_ = true;
  scanning_ = false;
}

RedisConnectionState::Seek RedisConnectionState::seekCommand(TcpReader& r, uint8_t& before) {
  for (;;) {
    const TcpReader start = r;
    const std::optional<uint8_t> b = r.ReadByte();
    if (!b) {
      return Seek::kNone;
    }
    if (*b == '*' && before == '\n') {
      TcpReader head = r;
      size_t digits = 0;
      std::optional<uint8_t> c;
      while ((c = head.ReadByte()) && *c >= '0' && *c <= '9' && digits < 10) {
        ++digits;
      }
      std::optional<uint8_t> lf;
      std::optional<uint8_t> dollar;
      if (c && digits > 0 && *c == '\r' && (lf = head.ReadByte()) && *lf == '\n') {
        dollar = head.ReadByte();
      }
      const bool cut = !c || (digits > 0 && *c == '\r' && (!lf || (*lf == '\n' && !dollar)));
      if (cut || (dollar && *dollar == '$')) {
        // A head that the run cuts short is decided once the rest of it has arrived: the
        // position stays at it, as the cut and the whole stream must agree.
        r = start;
        return cut ? Seek::kCut : Seek::kFound;
      }
    }
    before = *b;
  }
}

bool RedisConnectionState::resyncSkips(TcpReader& r, uint8_t first, RedisMsgType kind) {
  if (kind == RedisMsgType::MsgArray) {
    // A whole command again: the lines taken for commands before it were commands.
    resync_ = false;
    tentative_ = kNoTentative;
    return false;
  }
  if (kind == RedisMsgType::MsgInvalid) {
    // Not a message start: a command start is looked for past this byte (getMsg has left the
    // position at it), in this run and, when it holds none, in the next bytes.
    (void)r.consume(1);  // cannot fail: `first` is the byte at the position
    scan_before_ = first;
    scanning_ = true;
    return true;
  }
  if (first == '$' || first == '+') {
    // A string on its own is an element of a command whose head was lost, and so was the line
    // before it that looked like an inline command (a command word cut from its array).
    if (tentative_ != kNoTentative && tentative_ < pending_events_.size()) {
      pending_events_.resize(tentative_);
    }
    tentative_ = kNoTentative;
    return true;
  }
  if (kind == RedisMsgType::MsgString || kind == RedisMsgType::MsgEmptyLine) {
    // An inline command, or the end of a line: decoded, until a string shows it was a fragment.
    if (kind == RedisMsgType::MsgString && tentative_ == kNoTentative) {
      tentative_ = pending_events_.size();
    }
    return false;
  }
  // Any other message (an integer, an error) is passed over too; getMsg has read past it.
  return true;
}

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

std::string RedisConnectionState::DescribeIncomplete(TcpReader& r) {
  if (state_ != RedisTransactionState::ST_REQ_PROCESSING ||
      !positionValid(r.stream(), starting_offset_.packetIx, starting_offset_.packetOffset)) {
    return {};
  }
  r.ix = starting_offset_.packetIx;
  r.offset = starting_offset_.packetOffset;
  const uint32_t bytes = r.PayloadStats().bytes;
  // The command word: the first bulk string of an array ("*N\r\n$L\r\nWORD"), or the first
  // word of an inline command.
  char head[64];
  size_t n = 0;
  for (std::optional<uint8_t> b; n < sizeof head && (b = r.ReadByte());) {
    head[n++] = static_cast<char>(*b);
  }
  std::string_view word(head, n);
  if (word.starts_with('*')) {
    const size_t bulk = word.find("\r\n$");
    const size_t start = bulk == std::string_view::npos ? bulk : word.find("\r\n", bulk + 3);
    word = start == std::string_view::npos ? std::string_view() : word.substr(start + 2);
  }
  word = word.substr(0, std::min(word.find_first_of(" \r"), word.size()));
  std::string verb;
  for (const char c : word) {
    verb += text::toLowerAscii(c);
  }
  // Only a verb of the command table is shown: the bytes could be anything a client sent.
  const bool known = !verb.empty() && digest::redis::lookupCommand(verb) != nullptr;
  return fmt::format("verb {}, {} bytes so far", known ? std::string_view(verb) : "?", bytes);
}

void RedisConnectionState::sendEvents(bm::Time end) {
  tentative_ = kNoTentative;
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
  }
  // One run of sends: the answer to a pipeline of commands costs about one send, and inside a
  // batch of frames the answers of several. Events not sent (the queue closed meanwhile) are
  // dropped with the list.
  if (events_ != nullptr) {
    queueEvents(events_, pending_events_);
  }
  pending_events_.clear();
}

// --- Requests ---

DecoderResponse RedisConnectionState::processLoop(TcpReader& r, std::string_view label) {
  uint32_t counter = 0;
  last_made_event_ = false;
  while (!r.peekSpan().empty()) {
    if (scanning_) {
      const Seek found = seekCommand(r, scan_before_);
      if (found == Seek::kNone) {
        break;  // the rest of the run is part of commands whose start was lost
      }
      if (found == Seek::kCut) {
        starting_offset_ = r.TrimAndSave();
        return DecoderResponse::DecoderNeedMore;
      }
      scanning_ = false;
    }
    elems_.clear();
    scratch_.clear();
    const uint8_t first = r.peekSpan()[0];
    const RedisMsgType kind = readFlatCommand(r) ? RedisMsgType::MsgArray : getMsg(r, 0);
    if (kind == RedisMsgType::MsgIncomplete) {
      log::Debugf("{{{}}} {}[{}/{}] EOF PACKET", origin_, label, counter, 1);
      starting_offset_ = r.TrimAndSave();
      return DecoderResponse::DecoderNeedMore;
    }
    if (resync_ && resyncSkips(r, first, kind)) {
      log::Debugf("{{{}}} {}[{}/{}] SKIPPED AFTER LOST BYTES [{}]", origin_, label, counter, 1,
                  static_cast<int>(kind));
      ++counter;
      continue;
    }
    if (!handleMessage(kind, label, counter)) {
      state_ = RedisTransactionState::ST_CORRUPTED;
      starting_offset_.Reset();
      return DecoderResponse::DecoderConsumed;
    }
    ++counter;
  }
  log::Debugf("{{{}}} {} consumed packets containing {} msg", origin_, label, counter);
  dropReadRun(r);
  if (scratch_.capacity() > kKeepScratch) {
    std::string().swap(scratch_);
  }
  if (elems_.capacity() > kKeepElems) {
    std::vector<Elem>().swap(elems_);
    std::vector<std::string_view>().swap(args_);
  }
  return DecoderResponse::DecoderConsumed;
}

void RedisConnectionState::dropReadRun(TcpReader& r) {
  state_ = RedisTransactionState::ST_REQ_PROCESSED;
  starting_offset_.Reset();
  auto& packets = r.stream().packets;
  // Only the segments read go: those after a hole in the sequence (bytes the capture lost) are
  // decoded on their own later, from their first command start on.
  const size_t read = std::min<size_t>(r.ix + 1, packets.size());
  if (read < packets.size()) {
    const auto& last = packets[read - 1].packet();
    if (packets[read]->Seq != last.Seq + static_cast<uint32_t>(last.Payload.size())) {
      resync_ = true;
    }
    packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(read));
  } else {
    packets.clear();
  }
  r.ix = 0;
  r.offset = 0;
}

TcpConnectionHandlerFactory redisHandlerFactory(EventQueue* events) {
  return [events]() -> std::unique_ptr<TcpConnectionHandler> {
    return std::make_unique<RedisConnectionState>(events);
  };
}

}  // namespace bm::proto::redis
