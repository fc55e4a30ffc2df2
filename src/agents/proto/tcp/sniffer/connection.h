// One tracked client connection and its message reassembly: the segments of one direction that
// share an AckSeq form a message; they are kept in Seq order without duplicates, the first one is
// offered to the decoder at once and later ones when the message is flushed. In async mode the
// connection's task (events from its Mailbox on a worker of the connection executor) reassembles
// instead of the capture thread and a doubling timer pushes incomplete messages out. Client bytes
// that the capture lost show as a hole that an answer reads past: the decoder is told (OnGap) and
// the bytes after the hole are a request like any other, ended and timed by that answer.
//
// Threads: exactly one flow drives a connection at a time: the capture thread while syncStatus is
// 0 or 1, its task from the switch to async mode on. The capture thread only reads syncStatus and
// changes it by exchange or compare-and-swap; the task by compare-and-swap and at its end.
//
// Ownership: the sniffer's table holds a shared_ptr; an async connection's mailbox holds another
// until the task ends. Buffered segments are always private copies (SavedPacket with Saved set);
// the capture's reused record is offered to the decoder in place and copied only when the decoder
// leaves it buffered, before the capture callback returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "agents/proto/tcp/sniffer/executor.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/tcp_reader.h"
#include "agents/proto/utils/u64dllist/list.h"
#include "core/base/chan.h"

namespace bm::proto::tcp::sniffer {

class tcpConnection;  // NOLINT(readability-identifier-naming)

// Decoder failures absorbed since start (every connection of every sniffer).
extern std::atomic<uint64_t> decoderFailures;  // NOLINT(readability-identifier-naming)

// What a connection sees of the sniffer that tracks it. The sniffer fills it in when it is made
// and outlives its connections; afterwards only the async count changes.
struct SnifferView {
  std::string device;  // for log lines
  // Segments one message may buffer before the oldest are pushed out; 0 = no limit.
  uint32_t streamLengthLimit = 100;
  Executor* executor = nullptr;                          // runs the tasks of async connections
  bm::Chan<ConnectionState>* ConnectionEvent = nullptr;  // NOLINT: none, no event is sent
  std::atomic<int32_t> activeAsyncConns{0};
  // Takes a failed connection out of the sniffer's table if it is still there (takes the
  // sniffer's lock).
  std::function<void(const tcpConnection&)> removeIfPresent;

  // Sends an event unless there is no queue; waits while full; dropped once closed.
  void sendEvent(ConnectionState s) const {
    if (ConnectionEvent != nullptr) {
      ConnectionEvent->send(s);
    }
  }
};

// A failure raised inside a decoder call, as seen by the flow that drives the connection.
class DecoderFailure : public std::runtime_error {
 public:
  DecoderFailure(const std::string& text, std::string stack)
      : std::runtime_error(text), stack_(std::move(stack)) {}
  static DecoderFailure of(const std::exception_ptr& error);
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// syncStatus values.
inline constexpr uint32_t kStatusSync = 0;
inline constexpr uint32_t kStatusSyncDisabled = 1;
inline constexpr uint32_t kStatusAsync = 2;
inline constexpr uint32_t kStatusAsyncDisabled = 3;
inline constexpr uint32_t kStatusStopping = 4;
inline constexpr uint32_t kStatusClosed = 5;

// Capacity of an async connection's segment queue.
inline constexpr size_t kPktChanCapacity = 100;

// Sequence numbers compare with wrap-around (serial-number arithmetic): a is before b when b lies
// less than 2^31 ahead of it. The segments of one message always lie that close together.
inline bool seqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// The bytes of one direction of a connection that the capture has shown: every byte from the
// first one recorded to `contig`, and a few runs beyond it captured ahead of bytes still to come. A
// segment whose bytes were all shown before is a retransmission (a loopback capture sees the
// original and every resend), whatever AckSeq it carries.
class SeenBytes {
 public:
  // From the sequence number after a SYN on.
  void restart(uint32_t next);
  // Whether every byte of [seq, seq + len) was shown before; len > 0.
  bool covers(uint32_t seq, uint32_t len) const;
  // Records [seq, seq + len); len > 0. The first call starts the record there.
  void add(uint32_t seq, uint32_t len);
  // Whether bytes before seq were never shown: seq lies past every byte recorded and does not
  // continue a run captured ahead.
  bool pastHole(uint32_t seq) const {
    if (!started_ || !seqBefore(contig_, seq)) {
      return false;
    }
    for (uint8_t i = 0; i < runs_; ++i) {
      if (ahead_[i].end == seq) {
        return false;
      }
    }
    return true;
  }
  // Answers true for a resend; otherwise records the bytes and answers false. len > 0.
  bool resent(uint32_t seq, uint32_t len) {
    if (started_ && seq == contig_ && runs_ == 0) {  // the next bytes in order: the usual case
      contig_ += len;
      if (contig_ - begin_ > kKept) {
        begin_ = contig_ - kKept;
      }
      return false;
    }
    if (covers(seq, len)) {
      return true;
    }
    add(seq, len);
    return false;
  }

 private:
  // How far back resends are recognised: far enough for any, near enough to compare.
  static constexpr uint32_t kKept = 1U << 30;
  struct Run {
    uint32_t begin = 0;
    uint32_t end = 0;
  };
  static constexpr size_t kRuns = 4;
  // Runs further ahead than this are not waited for: the bytes before them count as lost.
  static constexpr uint32_t kAheadWindow = 1U << 20;
  void absorb();

  bool started_ = false;
  uint32_t begin_ = 0;  // the first byte recorded (kept within 2^30 of contig_)
  uint32_t contig_ = 0;
  uint8_t runs_ = 0;
  Run ahead_[kRuns];  // disjoint, in Seq order, all beyond contig_
};

// Whether a flush may carry the request's last command into the client's next message: never;
// when every buffered byte lies in one run up to the end of the client data seen; or also with
// segments beyond the run that were captured ahead of bytes still to come.
enum class Carry : uint8_t { kNo, kWhole, kWithHeldAhead };

// What _sendPartialPayload answers.
inline constexpr int kPartialNothingSent = 0;  // nothing delivered: the segments wait
inline constexpr int kPartialSomeLeft = 1;     // delivered, and segments remain
inline constexpr int kPartialEmptied = 2;      // the stream is empty
// Only within the connection: the decoder waits for the rest of the request's last command,
// which is carried into the client's next message.
inline constexpr int kPartialCarried = 3;

// NOLINTBEGIN(readability-identifier-naming): field and operation names the agent uses
class tcpConnection final : public MailboxTarget,
                            public std::enable_shared_from_this<tcpConnection> {
 public:
  tcpConnection(SnifferView& sniffer, uint64_t key, std::unique_ptr<TcpConnectionHandler> handler);
  ~tcpConnection() override;

  struct PushResult {
    bool keep = false;    // segments stay buffered for an unfinished message
    bool giveUp = false;  // the decoder answered DecoderGiveUp
  };

  // The capture thread's hand-over of one segment with payload (or SYN), by the connection's
  // state: reassembled at once in sync mode (a decoder failure or give-up disables the connection;
  // autoAsync moves it to async mode when the decoder leaves data buffered), copied to the task's
  // queue in async mode, dropped once disabled, stopping or closed.
  void dispatch(const TcpPacket& p, bool autoAsync);

  // Adds one segment (IsRequest set) to its message. The first form takes the capture's reused
  // record (copied only if it must stay buffered), the second a private copy that is moved in.
  // Throws DecoderFailure when the decoder fails; the streams are then in an unspecified but
  // valid state and the caller disables the connection (decoderFailed).
  PushResult pushPacket(const TcpPacket& p);
  PushResult pushPacket(SavedPacket&& p);

  // Ends the connection: sync states flush and clear at once (decoder failures absorbed), async
  // states hand the close to the task. Called by the flow that removed it from the table.
  void close();
  // Moves the connection to async mode: its segments go through pktChan to its task.
  void setAsyncMode();
  // Flushes both streams to the decoder and empties them.
  void pushFIN(bool a, bool skipResponse);
  // Offers one stream to the decoder and drops what it could read: kPartialNothingSent,
  // kPartialSomeLeft or kPartialEmptied.
  int _sendPartialPayload(bool request, bool force, bool lastTime);

  // The mended handling of a decoder failure on the flow that drives the connection: it is no
  // longer decoded (disabled as for DecoderGiveUp, streams emptied, no event), its pending work is
  // ended (a reader-less OnResponse), and the failure is counted and logged at debug level.
  void decoderFailed(const DecoderFailure& f);

  // The task (MailboxTarget).
  void onSegment(std::unique_ptr<SavedPacket> segment) override;
  void onTimer() override;

  // Test view of the task's state.
  Duration taskPeriod() const { return period_; }

  const uint64_t key;
  tcpStream request;
  tcpStream response;
  std::shared_ptr<Mailbox> pktChan;
  std::unique_ptr<TcpConnectionHandler> handler;
  utils::u64dllist::IdxType usageListNode = utils::u64dllist::kNoIdx;
  uint32_t nextSequenceNumber = 0;
  std::atomic<uint32_t> syncStatus{kStatusSync};
  bool lastOpWasARequest = false;
  bool processingResponse = false;

 private:
  PushResult push(const TcpPacket& p, SavedPacket* owned);
  // Places p at pos of t: moved in when owned, borrowed (not Saved) when borrow, else copied.
  static void insertAt(tcpStream& t, size_t pos, const TcpPacket& p, SavedPacket* owned,
                       bool borrow);
  // Replaces a borrowed segment left in t by a private copy.
  static void keepCopies(tcpStream& t);
  void checkSaved() const;

  DecoderResponse callRequest(bm::Time t, TcpReader* r);
  DecoderResponse callResponse(bm::Time t, TcpReader* r);
  void callReset();
  void callClear();
  void callGap();
  void emptyStreams();
  // For server segment p, which may acknowledge client bytes the capture never showed: past a
  // hole in the buffered request, past its end, or past the client data seen. Those bytes were
  // lost and a hole before them will never be filled: the bytes before each such hole are
  // decoded and the command they leave unfinished abandoned; what follows the last one becomes
  // the buffered request that p answers.
  void closeLostHoles(const TcpPacket& p);

  // The decoder answered DecoderGiveUp: decoding stops for good (sync or async disabled, streams
  // emptied) and ConnEncrypted is sent.
  void giveUp();
  // Moves a sync or async connection to its disabled state; answers whether it moved.
  bool disable();
  // pushFIN, except that with mayCarry the request's last command, when the decoder has not
  // finished it and no client byte is missing, stays buffered (carrying_) instead of being
  // flushed; answers whether it did.
  bool flush(bool a, bool skipResponse, Carry mayCarry);
  // _sendPartialPayload; overlong: the stream-length limit forces the request out, and a command
  // it drops incomplete is counted as a decoder failure.
  int sendPartial(bool req, bool force, bool lastTime, Carry mayCarry, bool overlong);
  // Whether client segment p may join the carried request (its place is checked by the caller).
  bool mayExtendCarry(const TcpPacket& p) const;
  // Makes the carried request the start of client segment p's message (p goes at `at`);
  // answers `at`.
  size_t joinCarried(const TcpPacket& p, size_t at);
  // The run of request segments that starts the stream without a gap: its segment count, and in
  // `end` its end. The request stream is not empty. O(segments of the run).
  size_t carriedRun(uint32_t& end) const;
  // carriedRun's end alone.
  uint32_t carriedEnd() const;
  void taskFailed(const DecoderFailure& f);
  void endTask(const std::exception_ptr& failure);
  void rearm();

  SnifferView& sniffer_;
  // Task state: period (0 = no timer), a same-direction segment arrived, direction of the
  // pending message, decoding disabled, the task has ended.
  Duration period_{0};
  bool more_data_ = false;
  bool dir_request_ = false;
  bool disabled_ = false;
  bool ended_ = false;
  bool timer_armed_ = false;
  // The request stream holds the start of a command carried across the answer to the commands
  // before it (see flush).
  bool carrying_ = false;
  // A command over the stream-length limit was dropped in the current message.
  bool overlong_dropped_ = false;
  // What the capture has shown of each direction, for telling retransmissions.
  SeenBytes client_seen_;
  SeenBytes server_seen_;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace bm::proto::tcp::sniffer
