// The Redis request decoder: one RedisConnectionState per tracked client connection. The sniffer
// hands it the buffered client bytes of a request through a TcpReader; the decoder splits them
// into protocol messages, digests every command of the built-in table into a query event and
// keeps the events pending. The first server answer ends and times every pending command and
// sends the events on the process-wide query event queue. Reply bytes are never parsed. After
// client bytes were lost (OnGap) the command in progress is abandoned and decoding resumes at the
// first whole command: what lies before it belongs to a command whose head was lost.
//
// Threads: a handler is driven by one flow at a time (the capture thread or its connection's own
// task) and takes no lock. KeepQueryText is written once before any handler runs. Sending on the
// event queue waits while it is full, which slows the flow that drives the handler.
//
// Memory: parsing takes views into the reader's segments; a bulk string or line that crosses a
// segment boundary is copied into a per-connection scratch buffer that is reused from message to
// message, as are the element list, the argument list, the digest buffer and the pending list.
// The one allocation per command is its event record, which holds its texts in the same block.
// Views into the segments are valid only during the call that parsed them; nothing keeps them.
//
// Command texts never carry credentials: the arguments of AUTH, those after AUTH/AUTH2 of HELLO
// and MIGRATE, and the value of CONFIG SET for the credential parameters become "?". Debug lines
// describe messages (kinds, lengths, counts) and never print their payloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/redis/event.h"
#include "agents/proto/redis/handler.h"
#include "agents/proto/tcp/sniffer/tcp_reader.h"
#include "core/base/chan.h"
#include "core/base/time.h"

namespace bm::proto::redis {

using tcp::sniffer::Offset;
using tcp::sniffer::TcpReader;

// The decoder state; names appear only in debug lines.
enum class RedisTransactionState : uint8_t {
  ST_INIT = 0,            // fresh handler, no origin known
  ST_RESET = 1,           // origin known, no request in progress
  ST_REQ_PROCESSING = 2,  // a request is being decoded (resumes at startingOffset)
  ST_REQ_PROCESSED = 3,   // every buffered request byte was decoded
  ST_CORRUPTED = 4,       // an undecodable message was met; the rest of the request abandoned
};
std::string_view stateName(RedisTransactionState s);

// The kind of one protocol message.
enum class RedisMsgType : uint8_t {
  MsgInvalid = 1,
  MsgIncomplete = 2,
  MsgEmptyLine = 3,
  MsgString = 4,
  MsgInteger = 5,
  MsgArray = 6,
  MsgError = 7,
};

// Saved resume positions that no longer lay inside the buffered stream, process-wide. Each one
// reset its connection's decoding instead of ending the capture.
uint64_t invalidResumeCount();

class RedisConnectionState final : public TcpConnectionHandler {
 public:
  // A handler in ST_INIT whose finished events go to `events` (which must outlive it).
  explicit RedisConnectionState(EventQueue* events);
  ~RedisConnectionState() override;

  void OnClear() override;
  void OnConninfo(const common::MetricAgentData& record) override;
  DecoderResponse OnRequest(bm::Time t, TcpReader* reader) override;
  void OnReset() override;
  DecoderResponse OnResponse(bm::Time t, TcpReader* reader) override;
  // "verb set, 150000 bytes so far" for the command being decoded; the verb only when the command
  // table knows it ("?" otherwise), never an argument.
  std::string DescribeIncomplete(TcpReader& reader) override;
  // The command in progress is abandoned; decoding resumes at the first whole command found in
  // the bytes that follow (see resyncSkips).
  void OnGap() override;

  // For tests and debug lines.
  RedisTransactionState state() const { return state_; }
  Offset startingOffset() const { return starting_offset_; }
  size_t pendingCount() const { return pending_events_.size(); }
  const std::string& origin() const { return origin_; }

 private:
  // One parsed element, in preorder; an array's subtree ends at `end`. A text lies either in the
  // reader's segments (ptr) or in scratch_ (at offset `off`), since scratch_ may move while a
  // message is parsed.
  struct Elem {
    const char* ptr = nullptr;
    uint32_t off = 0;
    uint32_t len = 0;
    uint32_t end = 0;  // one past the last element of this one's subtree
    RedisMsgType kind = RedisMsgType::MsgInvalid;
    bool in_scratch = false;
  };

  // How reading one message ended: its kind (MsgIncomplete when a read met the end of data).
  RedisMsgType getMsg(TcpReader& r, int depth);
  // The parts of getMsg that read; they answer the kind and set eof_ when a read met the end.
  RedisMsgType readMsg(TcpReader& r, int depth);
  bool readInt(TcpReader& r, int64_t& v, bool& corrupt);
  bool readLine(TcpReader& r, Elem& e);
  bool readBulk(TcpReader& r, uint32_t n, Elem& e, bool& bad_end);
  // The usual command, an array of bulk strings lying wholly in the current segment, read with
  // pointer arithmetic. False, with nothing read, for anything else: getMsg reads that.
  bool readFlatCommand(TcpReader& r);
  std::string_view textOf(const Elem& e) const;

  // Moves r to the next command start of its readable run: "*", digits, CR LF and "$" (the array
  // of bulk strings every client library sends) just after a line end; `before` is the byte
  // before the position. kCut: r is at a "*" after a line end whose head the run ends inside.
  // kNone: r is at the end of the run and `before` its last byte.
  enum class Seek : uint8_t { kFound, kCut, kNone };
  static Seek seekCommand(TcpReader& r, uint8_t& before);
  // After lost bytes, for the message just read from `first` on: true when it is passed over as
  // part of a command whose head was lost (r then lies past it, or at the next command start).
  bool resyncSkips(TcpReader& r, uint8_t first, RedisMsgType kind);
  DecoderResponse processLoop(TcpReader& r, std::string_view label);
  // Every byte of r's readable run is decoded: its segments are dropped (ST_REQ_PROCESSED).
  void dropReadRun(TcpReader& r);
  // Handles one decoded message; false when it is corrupt.
  bool handleMessage(RedisMsgType kind, std::string_view label, uint32_t counter);
  // Digests one command and appends its event; false when the command has no digest.
  bool makeEvent(std::string_view command, std::span<const std::string_view> args);
  // For a verb that may carry credentials: true when the event's text is the command and its
  // arguments as sent (the event joins them itself); otherwise the text, with its credentials
  // hidden, is left in text_.
  bool plainText(std::string_view verb, std::string_view command,
                 std::span<const std::string_view> args);
  void trimText();
  void sendEvents(bm::Time end);
  void resetConnection();

  RedisTransactionState state_ = RedisTransactionState::ST_INIT;
  Offset starting_offset_;
  bm::Time on_request_ts_;
  std::string origin_;
  std::vector<query::Ref<QueryEvent>> pending_events_;
  EventQueue* events_;

  // Reused from message to message.
  std::vector<Elem> elems_;
  std::string scratch_;
  std::vector<std::string_view> args_;
  std::string digest_;
  std::string text_;
  bool last_made_event_ = false;
  // Bytes were lost since the last whole command: messages are passed over until an array
  // command (see resyncSkips).
  bool resync_ = false;
  // Meanwhile, the first pending event made from an inline command line, which a string after it
  // shows to be a fragment.
  static constexpr size_t kNoTentative = static_cast<size_t>(-1);
  size_t tentative_ = kNoTentative;
  // Meanwhile, bytes that begin no message were met: a command start is looked for (seekCommand)
  // past scan_before_, the last byte passed over.
  bool scanning_ = false;
  uint8_t scan_before_ = 0;
};

// Makes one handler per connection, each sending on `events`.
TcpConnectionHandlerFactory redisHandlerFactory(EventQueue* events);

}  // namespace bm::proto::redis
