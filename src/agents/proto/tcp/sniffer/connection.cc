#include "agents/proto/tcp/sniffer/connection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/invariant.h"
#include "core/base/panic.h"
#include "core/base/wake_batch.h"
#include "log/log.h"

namespace bm::proto::tcp::sniffer {

std::atomic<uint64_t> decoderFailures{0};

namespace {
constexpr Duration kFirstWait = 200 * kMillisecond;
constexpr Duration kForceAfter = 5 * kSecond;
// Readable segments that may stay buffered in front of a gap before an unforced flush drops them.
constexpr uint32_t kGapSlack = 16;
// How far ahead of a carried request a client segment may lie and still be held with it.
constexpr uint32_t kCarryWindow = 256 * 1024;

// A segment whose Payload views bytes it does not own (the capture's frame).
bool borrowed(const SavedPacket& s) { return s.bytes().empty() && !s->Payload.empty(); }

void countFailure(const SnifferView& s, uint64_t key, const char* where, const std::string& text) {
  decoderFailures.fetch_add(1, std::memory_order_relaxed);
  if (log::Enabled(log::DEBUG)) {
    log::Debugf("decoder failure {} on {} connection {}, no longer decoded: {}", where, s.device,
                key, text);
  }
}
}  // namespace

// ---- bytes seen ----

void SeenBytes::restart(uint32_t next) {
  started_ = true;
  begin_ = next;
  contig_ = next;
  runs_ = 0;
}

bool SeenBytes::covers(uint32_t seq, uint32_t len) const {
  if (!started_ || seqBefore(seq, begin_)) {
    return false;
  }
  const uint32_t end = seq + len;
  if (!seqBefore(contig_, end)) {
    return true;
  }
  for (uint8_t i = 0; i < runs_; ++i) {
    if (!seqBefore(seq, ahead_[i].begin) && !seqBefore(ahead_[i].end, end)) {
      return true;
    }
  }
  return false;
}

void SeenBytes::add(uint32_t seq, uint32_t len) {
  const uint32_t end = seq + len;
  if (!started_) {
    restart(end);
    begin_ = seq;
    return;
  }
  if (!seqBefore(contig_, seq)) {
    if (seqBefore(contig_, end)) {
      contig_ = end;
    }
    absorb();
    return;
  }
  if (seq - contig_ > kAheadWindow) {
    restart(end);  // the bytes between were lost to the capture
    begin_ = seq;
    return;
  }
  // Merged into the runs ahead; when they are all taken, the oldest gap counts as lost.
  Run r{seq, end};
  uint8_t out = 0;
  Run merged[kRuns + 1];
  bool placed = false;
  for (uint8_t i = 0; i < runs_; ++i) {
    const Run& a = ahead_[i];
    if (seqBefore(a.end, r.begin)) {
      merged[out++] = a;
    } else if (seqBefore(r.end, a.begin)) {
      if (!placed) {
        merged[out++] = r;
        placed = true;
      }
      merged[out++] = a;
    } else {
      r.begin = seqBefore(a.begin, r.begin) ? a.begin : r.begin;
      r.end = seqBefore(r.end, a.end) ? a.end : r.end;
    }
  }
  if (!placed) {
    merged[out++] = r;
  }
  uint8_t first = 0;
  if (out > kRuns) {
    begin_ = merged[0].begin;
    contig_ = merged[0].end;
    first = 1;
  }
  runs_ = static_cast<uint8_t>(out - first);
  std::copy(merged + first, merged + out, ahead_);
  absorb();
}

void SeenBytes::absorb() {
  if (contig_ - begin_ > kKept) {
    begin_ = contig_ - kKept;
  }
  uint8_t i = 0;
  while (i < runs_ && !seqBefore(contig_, ahead_[i].begin)) {
    if (seqBefore(contig_, ahead_[i].end)) {
      contig_ = ahead_[i].end;
    }
    ++i;
  }
  if (i > 0) {
    std::copy(ahead_ + i, ahead_ + runs_, ahead_);
    runs_ = static_cast<uint8_t>(runs_ - i);
  }
}

DecoderFailure DecoderFailure::of(const std::exception_ptr& error) {
  std::string stack;
  try {
    std::rethrow_exception(error);
  } catch (const DecoderFailure& f) {
    return f;
  } catch (const bm::Panic& p) {
    stack = p.stack().toString();
  } catch (...) {
    stack = StackTrace::capture().toString();
  }
  return {describeException(error), std::move(stack)};
}

tcpConnection::tcpConnection(SnifferView& sniffer, uint64_t k,
                             std::unique_ptr<TcpConnectionHandler> h)
    : key(k), handler(std::move(h)), sniffer_(sniffer) {}

tcpConnection::~tcpConnection() = default;

// ---- decoder calls: every failure becomes a DecoderFailure ----

namespace {

// Calls the handler's method, or answers `absent` when the connection has no handler.
template <class R, class F>
R callGuarded(const std::unique_ptr<TcpConnectionHandler>& handler, R absent, F&& call) {
  if (!handler) {
    return absent;
  }
  try {
    return call(*handler);
  } catch (...) {
    throw DecoderFailure::of(std::current_exception());
  }
}

}  // namespace

DecoderResponse tcpConnection::callRequest(bm::Time t, TcpReader* r) {
  return callGuarded(handler, DecoderResponse::DecoderConsumed,
                     [&](TcpConnectionHandler& h) { return h.OnRequest(t, r); });
}

DecoderResponse tcpConnection::callResponse(bm::Time t, TcpReader* r) {
  return callGuarded(handler, DecoderResponse::DecoderConsumed,
                     [&](TcpConnectionHandler& h) { return h.OnResponse(t, r); });
}

void tcpConnection::callReset() {
  callGuarded(handler, true, [](TcpConnectionHandler& h) {
    h.OnReset();
    return true;
  });
}

void tcpConnection::callClear() {
  callGuarded(handler, true, [](TcpConnectionHandler& h) {
    h.OnClear();
    return true;
  });
}

void tcpConnection::callGap() {
  callGuarded(handler, true, [](TcpConnectionHandler& h) {
    h.OnGap();
    return true;
  });
}

void tcpConnection::emptyStreams() {
  carrying_ = false;
  request.packets.clear();
  response.packets.clear();
}

// ---- segment placement ----

void tcpConnection::insertAt(tcpStream& t, size_t pos, const TcpPacket& p, SavedPacket* owned,
                             bool borrow) {
  auto at = t.packets.begin() + static_cast<std::ptrdiff_t>(pos);
  if (owned != nullptr) {
    t.packets.insert(at, std::move(*owned));
  } else if (borrow) {
    // Offered to the decoder in place; keepCopies replaces it if it stays.
    auto it = t.packets.emplace(at);
    it->packet() = p;
  } else {
    t.packets.insert(at, SavedPacket(p));
  }
}

void tcpConnection::keepCopies(tcpStream& t) {
  for (SavedPacket& s : t.packets) {
    if (borrowed(s)) {
      s = SavedPacket(s.packet());
    }
  }
}

void tcpConnection::checkSaved() const {
#ifndef NDEBUG
  for (const tcpStream* t : {&request, &response}) {
    for (const SavedPacket& s : t->packets) {
      // A view into the capture buffer kept past the callback would be silent corruption.
      BM_INVARIANT(!borrowed(s), "a buffered segment is not a private copy");
    }
  }
#endif
}

tcpConnection::PushResult tcpConnection::pushPacket(const TcpPacket& p) {
  PushResult r = push(p, nullptr);
  checkSaved();
  return r;
}

tcpConnection::PushResult tcpConnection::pushPacket(SavedPacket&& p) {
  TcpPacket rec = p.packet();
  PushResult r = push(rec, &p);
  checkSaved();
  return r;
}

// ---- reassembly ----

tcpConnection::PushResult tcpConnection::push(const TcpPacket& p, SavedPacket* owned) {
  const bool req = p.IsRequest;
  tcpStream& T = req ? request : response;  // NOLINT(readability-identifier-naming)
  tcpStream& O = req ? response : request;  // NOLINT(readability-identifier-naming)
  const auto plen = static_cast<uint32_t>(p.Payload.size());
  SeenBytes& seen = req ? client_seen_ : server_seen_;
  // Client bytes before this segment were never shown (asked before they are recorded).
  const bool past_hole = req && plen > 0 && seen.pastHole(p.Seq);
  if ((p.Flags & pcap::pkt::kFlagSyn) != 0) {
    seen.restart(p.Seq + 1);
  } else if (plen > 0 && (p.Flags & (pcap::pkt::kFlagFin | pcap::pkt::kFlagRst)) == 0) {
    if (seen.resent(p.Seq, plen)) {
      // A resend of bytes the capture has shown: the original was handled, and its older or
      // newer AckSeq must not end the message that is being read.
      return {};
    }
  }
  if (!req && plen > 0 && (p.Flags & pcap::pkt::kFlagSyn) == 0) {
    closeLostHoles(p);
  }
  const uint32_t limit = sniffer_.streamLengthLimit;
  size_t pos = 0;
  // A request carried across the answer to its complete commands does not hold up the answer.
  const bool o_held = !O.packets.empty() && !(carrying_ && !req);
  // The client continues the carried request: the decoder completes it with these bytes.
  bool join = false;

  // The client's segment starts a new message by acknowledging answer bytes while the decoder
  // waits for the rest of a command, and it continues the client data seen so far or lies just
  // ahead of it (the answer that ended the commands before was seen earlier, or is still to
  // come): the command is carried, and the segment joins it or is held with it below. Otherwise
  // the request has been flushed as any message change flushes it.
  bool flushed = false;
  if (req && !carrying_ && !o_held && !processingResponse && !T.packets.empty() &&
      p.AckSeq != T.lastAck && seqBefore(T.packets.front()->Seq, p.Seq) &&
      seqBefore(p.Seq, nextSequenceNumber) && mayExtendCarry(p)) {
    // Captured late into a hole of the buffered request: sent before the segments after it, it
    // may carry an older AckSeq, but it belongs to their message.
    auto it =
        std::lower_bound(T.packets.begin(), T.packets.end(), p.Seq,
                         [](const SavedPacket& s, uint32_t seq) { return seqBefore(s->Seq, seq); });
    if (it != T.packets.end() && (*it)->Seq == p.Seq) {
      return {};  // a duplicate
    }
    join = true;
    pos = joinCarried(p, static_cast<size_t>(it - T.packets.begin()));
  } else if (req && !carrying_ && !T.packets.empty() &&
             (p.AckSeq != T.lastAck || processingResponse) && nextSequenceNumber != 0 &&
             !seqBefore(p.Seq, nextSequenceNumber) && p.Seq - nextSequenceNumber <= kCarryWindow &&
             mayExtendCarry(p)) {
    flushed = !flush(true, false, Carry::kWithHeldAhead);
  }
  // The segment that fills the hole in front of segments held with a carried command joins it
  // whatever its AckSeq.
  if (!join && req && carrying_ && mayExtendCarry(p) &&
      (o_held || p.AckSeq != T.lastAck || processingResponse || p.Seq == carriedEnd())) {
    const uint32_t end = carriedEnd();
    auto it =
        std::lower_bound(T.packets.begin(), T.packets.end(), p.Seq,
                         [](const SavedPacket& s, uint32_t seq) { return seqBefore(s->Seq, seq); });
    if (it != T.packets.end() && (*it)->Seq == p.Seq) {
      return {};  // a duplicate
    }
    const auto at = static_cast<size_t>(it - T.packets.begin());
    if (p.Seq != end) {
      if (seqBefore(end, p.Seq) && p.Seq - end <= kCarryWindow) {
        // Captured ahead of client bytes that the capture has yet to show (a multi-CPU loopback
        // reorders): held with the carried request until the bytes between arrive.
        insertAt(T, at, p, owned, false);
        if (seqBefore(T.lastAck, p.AckSeq)) {
          T.lastAck = p.AckSeq;
        }
        const uint32_t p_end = p.Seq + plen;
        if (seqBefore(nextSequenceNumber, p_end)) {
          nextSequenceNumber = p_end;
        }
        return {};
      }
    } else {
      // A new message, but no client byte was lost since the carried ones: they become the start
      // of this message.
      join = true;
      pos = joinCarried(p, at);
    }
  }
  if (join) {
    // The carried request continues in this message: nothing to end or reset.
  } else if (o_held || p.AckSeq != T.lastAck || (req && processingResponse)) {
    // A new message.
    overlong_dropped_ = false;
    if (!T.packets.empty() || o_held || flushed) {
      bool skip = false;
      if (!req && T.packets.empty() && !processingResponse) {
        if (T.lastAck == 0) {
          skip = true;
        } else if (seqBefore(T.lastAck, p.AckSeq)) {
          TcpReader ro(O);
          uint32_t bytes = ro.PayloadStats().bytes;
          // The bytes of a carried command that the last answer acknowledged are not this one's.
          if (!O.packets.empty() && seqBefore(O.packets[0]->Seq, T.lastAck)) {
            bytes -= std::min(bytes, T.lastAck - O.packets[0]->Seq);
          }
          skip = bytes == p.AckSeq - T.lastAck;
        }
      }
      const bool t_held = !T.packets.empty() || flushed;
      const bool was_processing = processingResponse;
      // The first answer to a request whose last command the decoder has not finished: that
      // command may be carried into the client's next message.
      if (!flushed) {
        // Segments held beyond a hole stay with it only while the answer acknowledges no byte
        // past the run: otherwise the capture has lost the bytes of the hole.
        Carry carry = Carry::kNo;
        if (!req && !t_held && !was_processing) {
          carry = !O.packets.empty() && !seqBefore(carriedEnd(), p.AckSeq) ? Carry::kWithHeldAhead
                                                                           : Carry::kWhole;
        }
        (void)flush(true, skip, carry);
      }
      if (req) {
        callReset();
        processingResponse = false;
        nextSequenceNumber = 0;
      } else if (t_held || was_processing) {
        callReset();
        processingResponse = false;
      }
    } else if (!req && carrying_ && !seqBefore(carriedEnd(), p.AckSeq)) {
      // A further answer (the server has read more of the client's bytes) while a request is
      // carried: the commands it answers were ended by the first one, the carried one waits. An
      // answer to bytes past the carried run tells that the capture lost the ones between: the
      // carry ends below, as any message does.
    } else if (req || processingResponse) {
      if (req != processingResponse && T.lastAck != p.AckSeq) {
        pushFIN(true, false);
      }
      callReset();
      processingResponse = false;
    }
    if (!carrying_) {
      O.packets.clear();
    }
    T.lastAck = p.AckSeq;
    T.lastSeq = p.Seq;
    pos = 0;
  } else {
    // The same message.
    if (limit > 0 && T.packets.size() == limit) {
      (void)sendPartial(req, true, true, Carry::kNo, /*overlong=*/req);
    }
    const size_t n = T.packets.size();
    if (n == 0) {
      if (T.lastSeq == p.Seq && p.Seq != 0) {
        return {};  // a duplicate of the last segment of an emptied stream
      }
      T.lastSeq = p.Seq;
      pos = 0;
    } else if (seqBefore(T.packets.back()->Seq, p.Seq)) {
      T.lastSeq = p.Seq;
      pos = n;
    } else {
      auto it = std::lower_bound(
          T.packets.begin(), T.packets.end(), p.Seq,
          [](const SavedPacket& s, uint32_t seq) { return seqBefore(s->Seq, seq); });
      if (it != T.packets.end() && (*it)->Seq == p.Seq) {
        return {};  // a duplicate
      }
      pos = static_cast<size_t>(it - T.packets.begin());
      if (pos == 0) {
        // Before the first buffered segment: the message starts anew here.
        pushFIN(false, false);
        callClear();
        processingResponse = false;
        O.packets.clear();
        nextSequenceNumber = 0;
      }
    }
  }

  if ((p.Flags & pcap::pkt::kFlagSyn) != 0) {
    pushFIN(false, false);
    callClear();
    processingResponse = false;
    if (req) {
      nextSequenceNumber = p.Seq + 1;
    }
    return {};
  }

  PushResult res;
  if (req) {
    if (pos > 0 && !join) {
      insertAt(T, pos, p, owned, false);
      res.keep = true;
    } else {
      insertAt(T, pos, p, owned, true);
      if (join) {
        T.packets[pos].packet().AckSeq = T.lastAck;  // one run with the carried bytes
      } else if (past_hole && T.packets.size() == 1) {
        // The capture lost client bytes just before this segment, which may begin inside a
        // command: the decoder looks for the first command start.
        callGap();
      }
      TcpReader rd(T);
      switch (callRequest(p.Timestamp, &rd)) {
        case DecoderResponse::DecoderNeedMore:
          keepCopies(T);
          res.keep = true;
          break;
        case DecoderResponse::DecoderGiveUp:
          T.packets.clear();
          res.giveUp = true;
          break;
        default:
          T.packets.clear();
          break;
      }
    }
    O.packets.clear();
    processingResponse = false;
    // The end of the client data seen so far; 0 is "none yet" (set by resets).
    const uint32_t end = p.Seq + plen;
    if (plen == 0 || nextSequenceNumber == 0 || seqBefore(nextSequenceNumber, end)) {
      nextSequenceNumber = end;
    }
    return res;
  }

  // While a request is carried, an answer may acknowledge fewer client bytes than were captured
  // (the server has not read them all yet); it still answers what came before.
  const bool answers =
      p.AckSeq == nextSequenceNumber || (carrying_ && seqBefore(p.AckSeq, nextSequenceNumber));
  if (!answers) {
    if (!T.packets.empty()) {
      log::Printf(
          "pushPacket discarded this.nextSequenceNumber={} packet.AckSeq={} i={} cntPackets={} "
          "cntOtherPackets={}",
          nextSequenceNumber, p.AckSeq, pos, T.packets.size(), O.packets.size());
    }
    pushFIN(true, false);
    callReset();
    processingResponse = false;
    nextSequenceNumber = 0;
    return {};
  }
  if (pos > 0) {
    insertAt(T, pos, p, owned, false);
    res.keep = true;
  } else {
    insertAt(T, 0, p, owned, true);
    TcpReader rd(T);
    if (callResponse(p.Timestamp, &rd) == DecoderResponse::DecoderConsumed) {
      T.packets.clear();
    } else {
      keepCopies(T);
      res.keep = true;
    }
  }
  if (!carrying_) {
    O.packets.clear();
  }
  processingResponse = true;
  return res;
}

void tcpConnection::closeLostHoles(const TcpPacket& p) {
  if (request.packets.empty()) {
    if (nextSequenceNumber != 0 && seqBefore(nextSequenceNumber, p.AckSeq) &&
        p.AckSeq - nextSequenceNumber <= kCarryWindow) {
      // The server has read client bytes after the last ones shown: p answers the commands
      // decoded before them, and the client's next bytes may begin inside a lost command.
      callGap();
      nextSequenceNumber = p.AckSeq;
    }
    return;
  }
  bool closed = false;
  // The server reads a connection's bytes in order: every byte before its acknowledgment reached
  // it, so a hole before p.AckSeq holds bytes the capture lost.
  while (!request.packets.empty()) {
    uint32_t end = 0;
    const size_t run = carriedRun(end);
    if (!seqBefore(end, p.AckSeq)) {
      break;
    }
    std::vector<SavedPacket> after(
        std::make_move_iterator(request.packets.begin() + static_cast<std::ptrdiff_t>(run)),
        std::make_move_iterator(request.packets.end()));
    request.packets.resize(run);
    // The run is read whole, whatever AckSeqs its segments were captured with.
    for (SavedPacket& s : request.packets) {
      s.packet().AckSeq = request.packets[0]->AckSeq;
    }
    {
      TcpReader rd(request);
      // Whatever it answers, the run is done: its unfinished command lacks the lost bytes.
      (void)callRequest(request.packets[run - 1]->Timestamp, &rd);
    }
    request.packets = std::move(after);
    callGap();
    closed = true;
  }
  if (!closed) {
    return;
  }
  carrying_ = false;
  // The segments left are the client's latest bytes, sent before this answer: one message, read
  // as a run, which p answers as it would answer a request without a hole.
  processingResponse = false;
  if (seqBefore(nextSequenceNumber, p.AckSeq)) {
    nextSequenceNumber = p.AckSeq;
  }
  if (request.packets.empty()) {
    return;
  }
  // The lost bytes count as answered: p acknowledges exactly the request when it reaches the end
  // of the bytes left.
  response.lastAck = request.packets[0]->Seq;
  std::vector<SavedPacket> held = std::move(request.packets);
  request.packets.clear();
  size_t i = 0;
  // Offered as they would have been on arrival had nothing been lost: each segment at its own
  // capture time while the decoder finishes every command, the rest buffered behind the first
  // one it cannot finish.
  while (i < held.size() && request.packets.empty()) {
    request.packets.push_back(std::move(held[i++]));
    request.packets[0].packet().AckSeq = request.lastAck;
    TcpReader rd(request);
    // A decoder that gives up here is told so by the next segment's call (the Redis decoder
    // never does).
    if (callRequest(request.packets[0]->Timestamp, &rd) != DecoderResponse::DecoderNeedMore) {
      request.packets.clear();
    }
  }
  for (; i < held.size(); ++i) {
    held[i].packet().AckSeq = request.lastAck;
    request.packets.push_back(std::move(held[i]));
  }
}

size_t tcpConnection::joinCarried(const TcpPacket& p, size_t at) {
  // Every segment of the joined message, and p, is labelled with its newest AckSeq, so that the
  // readable run goes on through p and whatever was held ahead of it.
  carrying_ = false;
  const uint32_t ack = seqBefore(request.lastAck, p.AckSeq) ? p.AckSeq : request.lastAck;
  for (SavedPacket& s : request.packets) {
    s.packet().AckSeq = ack;
  }
  response.packets.clear();
  processingResponse = false;
  request.lastAck = ack;
  request.lastSeq = p.Seq;
  return at;
}

size_t tcpConnection::carriedRun(uint32_t& end) const {
  end = request.packets[0]->Seq + static_cast<uint32_t>(request.packets[0]->Payload.size());
  size_t i = 1;
  for (; i < request.packets.size() && request.packets[i]->Seq == end; ++i) {
    end += static_cast<uint32_t>(request.packets[i]->Payload.size());
  }
  return i;
}

uint32_t tcpConnection::carriedEnd() const {
  uint32_t end = 0;
  carriedRun(end);
  return end;
}

bool tcpConnection::mayExtendCarry(const TcpPacket& p) const {
  if (p.Payload.empty() || (p.Flags & pcap::pkt::kFlagSyn) != 0 || !response.packets.empty() ||
      request.packets.empty()) {
    return false;
  }
  const uint32_t limit = sniffer_.streamLengthLimit;
  return limit == 0 || request.packets.size() < limit;
}

void tcpConnection::pushFIN(bool a, bool skipResponse) { (void)flush(a, skipResponse, Carry::kNo); }

bool tcpConnection::flush(bool a, bool skipResponse, Carry mayCarry) {
  carrying_ = false;
  const bool had_request = !request.packets.empty();
  if (had_request) {
    bool first = true;
    for (;;) {
      const int r = sendPartial(true, true, first, first ? mayCarry : Carry::kNo, false);
      if (r == kPartialCarried) {
        carrying_ = true;  // the request stays; the answer that follows ends what is complete
        return true;
      }
      if (r == kPartialEmptied) {
        break;
      }
      first = false;
    }
  }
  request.packets.clear();
  if (skipResponse) {
    response.packets.clear();
    return false;
  }
  if (!had_request && !response.packets.empty()) {
    bool first = true;
    while (_sendPartialPayload(false, true, a && first) != kPartialEmptied) {
      first = false;
    }
  }
  callResponse(bm::Time(), nullptr);
  response.packets.clear();
  return false;
}

int tcpConnection::_sendPartialPayload(bool req, bool force, bool lastTime) {
  return sendPartial(req, force, lastTime, Carry::kNo, false);
}

int tcpConnection::sendPartial(bool req, bool force, bool lastTime, Carry mayCarry, bool overlong) {
  tcpStream& s = req ? request : response;
  if (s.packets.empty()) {
    return kPartialEmptied;
  }
  const size_t count = s.packets.size();
  PayloadCounts st;
  bm::Time t;
  bool incomplete = false;  // the decoder waits for the rest of a command
  std::string description;
  {
    TcpReader rd(s);
    st = rd.PayloadStats();
    if (lastTime && st.readable > 0) {
      t = s.packets[st.readable - 1]->Timestamp;
    }
    if (req) {
      // Commands decoded here carry the capture time of a segment that holds their bytes, also
      // where the flush has no time of its own (past a gap); the reader-less call below keeps t.
      const DecoderResponse answer = callRequest(
          t.isZero() && st.readable > 0 ? s.packets[st.readable - 1]->Timestamp : t, &rd);
      // The decoder waits for the rest of a command, and every buffered byte up to the end of
      // the client data seen lies before it without a gap: the command can be carried.
      incomplete = answer == DecoderResponse::DecoderNeedMore;
      if (overlong && incomplete && handler && log::Enabled(log::DEBUG)) {
        description = callGuarded(handler, std::string(), [&](TcpConnectionHandler& h) {
          return h.DescribeIncomplete(rd);
        });
      }
      if (mayCarry != Carry::kNo && incomplete && !s.packets.empty()) {
        // Segments beyond the run were captured ahead of client bytes still to come (a
        // multi-CPU loopback reorders); they are held with the carried command.
        const TcpPacket& last = s.packets.back().packet();
        if (last.Seq + static_cast<uint32_t>(last.Payload.size()) == nextSequenceNumber &&
            (st.readable == st.remaining ||
             (mayCarry == Carry::kWithHeldAhead && last.Seq - carriedEnd() <= kCarryWindow))) {
          processingResponse = false;
          return kPartialCarried;
        }
      }
    } else {
      callResponse(t, &rd);
    }
  }
  processingResponse = !req;
  // The count before the call stands for "remaining": they differ only when the first segment
  // has no payload, which is never buffered.
  if (s.packets.size() != count) {
    return s.packets.empty() ? kPartialEmptied : kPartialSomeLeft;
  }
  if (!force && st.remaining - st.readable <= kGapSlack) {
    return kPartialNothingSent;
  }
  if (overlong && incomplete && !overlong_dropped_) {
    // A command longer than a message may be: what is dropped can never be completed. Its tail,
    // forced out later in the same message, is not counted again.
    overlong_dropped_ = true;
    decoderFailures.fetch_add(1, std::memory_order_relaxed);
    if (log::Enabled(log::DEBUG)) {
      log::Debugf("command longer than the stream-length limit dropped on {} connection {}: {}",
                  sniffer_.device, key, description);
    }
  }
  // At least one segment goes, so a flush always ends.
  size_t drop = std::clamp<size_t>(st.readable, 1, s.packets.size());
  s.packets.erase(s.packets.begin(), s.packets.begin() + static_cast<std::ptrdiff_t>(drop));
  if (req) {
    callRequest(t, nullptr);
    if (incomplete || !s.packets.empty()) {
      // The bytes decoded next do not continue those dropped: they follow a hole, or the
      // rest of the dropped command.
      callGap();
    }
  } else {
    callResponse(t, nullptr);
  }
  if (s.packets.empty()) {
    return kPartialEmptied;
  }
  return _sendPartialPayload(req, false, false) == kPartialEmptied ? kPartialEmptied
                                                                   : kPartialSomeLeft;
}

bool tcpConnection::disable() {
  uint32_t s = kStatusSync;
  if (syncStatus.compare_exchange_strong(s, kStatusSyncDisabled)) {
    return true;
  }
  return s == kStatusAsync && syncStatus.compare_exchange_strong(s, kStatusAsyncDisabled);
}

void tcpConnection::giveUp() {
  if (disable()) {
    emptyStreams();
  }
  sniffer_.sendEvent(ConnectionState::ConnEncrypted);
}

void tcpConnection::dispatch(const TcpPacket& p, bool autoAsync) {
  switch (syncStatus.load(std::memory_order_acquire)) {
    case kStatusSync: {
      PushResult r;
      try {
        r = pushPacket(p);
      } catch (const DecoderFailure& f) {
        decoderFailed(f);
        return;
      }
      if (r.giveUp) {
        giveUp();
      } else if (r.keep && autoAsync) {
        setAsyncMode();
      }
      break;
    }
    case kStatusAsync:
      // A private copy for the task; dropped if the task has closed its queue meanwhile.
      pktChan->send(std::make_unique<SavedPacket>(p));
      break;
    default:
      break;  // disabled, stopping or closed: dropped
  }
}

void tcpConnection::decoderFailed(const DecoderFailure& f) {
  (void)disable();  // already disabled when a failure ends a disabled connection's close
  emptyStreams();
  processingResponse = false;
  // End what the decoder has pending; a second failure is absorbed.
  try {
    callResponse(bm::Time(), nullptr);
  } catch (const DecoderFailure&) {  // NOLINT(bugprone-empty-catch): already failed once
  }
  countFailure(sniffer_, key, "while decoding", f.what());
}

void tcpConnection::close() {
  uint32_t s = syncStatus.load(std::memory_order_acquire);
  if (s == kStatusSync || s == kStatusSyncDisabled) {
    try {
      if (s == kStatusSync) {
        pushFIN(false, false);
      }
      callClear();
    } catch (const DecoderFailure& f) {
      countFailure(sniffer_, key, "at close", f.what());
    }
    processingResponse = false;
    handler.reset();
    request = tcpStream{};
    response = tcpStream{};
    syncStatus.store(kStatusClosed, std::memory_order_release);
    return;
  }
  while (s == kStatusAsync || s == kStatusAsyncDisabled) {
    if (syncStatus.compare_exchange_weak(s, kStatusStopping)) {
      pktChan->send(nullptr);  // dropped when the task has already ended
      return;
    }
  }
}

void tcpConnection::setAsyncMode() {
  // What this connection finished so far is queued before its task can add to it.
  WakeBatch::flushStaged();
  pktChan = std::make_shared<Mailbox>(*sniffer_.executor, kPktChanCapacity, shared_from_this());
  syncStatus.exchange(kStatusAsync);
  sniffer_.activeAsyncConns.fetch_add(1, std::memory_order_relaxed);
}

// ---- the task ----

void tcpConnection::rearm() {
  if (ended_) {
    return;
  }
  if (period_ > Duration::zero()) {
    pktChan->armTimer(period_);
    timer_armed_ = true;
  } else if (timer_armed_) {
    pktChan->cancelTimer();
    timer_armed_ = false;
  }
}

void tcpConnection::taskFailed(const DecoderFailure& f) {
  decoderFailed(f);
  disabled_ = true;
  period_ = Duration::zero();
  more_data_ = false;
}

void tcpConnection::onSegment(std::unique_ptr<SavedPacket> segment) {
  if (ended_) {
    return;
  }
  if (!segment) {
    endTask(nullptr);
    return;
  }
  if (disabled_) {
    return;  // dropped; a disabled task never has a timer
  }
  try {
    const bool dir = segment->packet().IsRequest;
    PushResult r = pushPacket(std::move(*segment));
    if (period_ == Duration::zero()) {
      if (r.giveUp) {
        giveUp();
        disabled_ = true;
      } else if (r.keep) {
        period_ = kFirstWait;
        more_data_ = false;
        dir_request_ = dir;
      }
    } else if (r.giveUp) {
      giveUp();
      disabled_ = true;
      period_ = Duration::zero();
    } else if (r.keep) {
      if (dir == dir_request_) {
        more_data_ = true;
      } else {
        dir_request_ = dir;
        period_ = kFirstWait;
        more_data_ = false;
      }
    } else {
      period_ = Duration::zero();
      more_data_ = false;
      dir_request_ = dir;
    }
  } catch (const DecoderFailure& f) {
    taskFailed(f);
  } catch (...) {
    endTask(std::current_exception());
    return;
  }
  rearm();
}

void tcpConnection::onTimer() {
  timer_armed_ = false;
  if (ended_ || period_ == Duration::zero()) {
    return;
  }
  try {
    if (more_data_ || period_ > kForceAfter) {
      switch (_sendPartialPayload(dir_request_, period_ > kForceAfter, true)) {
        case kPartialNothingSent:
          period_ *= 2;
          break;
        case kPartialSomeLeft:
          period_ = kFirstWait;
          break;
        default:  // kPartialEmptied
          period_ = Duration::zero();
          break;
      }
    } else {
      period_ *= 2;
    }
    more_data_ = false;
  } catch (const DecoderFailure& f) {
    taskFailed(f);
  } catch (...) {
    endTask(std::current_exception());
    return;
  }
  rearm();
}

void tcpConnection::endTask(const std::exception_ptr& failure) {
  ended_ = true;
  if (failure) {
    DecoderFailure f = DecoderFailure::of(failure);
    log::Warnf("Recovered from panic: {} {} {}", sniffer_.device, f.what(), f.stack());
    sniffer_.removeIfPresent(*this);
  }
  try {
    if (!disabled_) {
      pushFIN(true, false);
    }
  } catch (const DecoderFailure& f) {
    countFailure(sniffer_, key, "at close", f.what());
  } catch (...) {  // NOLINT(bugprone-empty-catch): the task ends whatever happened
  }
  try {
    callClear();
  } catch (const DecoderFailure& f) {
    countFailure(sniffer_, key, "at close", f.what());
  }
  processingResponse = false;
  // Closed by the task only: a segment sent after this point is dropped by the mailbox.
  pktChan->close();
  handler.reset();
  request = tcpStream{};
  response = tcpStream{};
  sniffer_.activeAsyncConns.fetch_sub(1, std::memory_order_relaxed);
  syncStatus.store(kStatusClosed, std::memory_order_release);
}

}  // namespace bm::proto::tcp::sniffer
