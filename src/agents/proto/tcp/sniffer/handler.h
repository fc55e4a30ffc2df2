// The types by which a protocol decoder plugs into the sniffer: the per-connection decoder
// interface (TcpConnectionHandler), the factory that makes one per new connection, the decoder's
// answers (DecoderResponse), the connection event codes sent on a sniffer's ConnectionEvent queue
// (ConnectionState) and the processing modes (CapSyncMode).
//
// Threads: a handler is driven by one flow at a time, the capture thread while its connection is
// in sync mode, a worker of the connection executor once it is async; never under the sniffer
// mutex. The factory runs on the capture thread while the sniffer mutex is held: it must not block
// or take that mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents/common/metric_agent_data.h"
#include "agents/proto/tcp/sniffer/tcp_reader.h"
#include "core/base/time.h"

namespace bm::proto::tcp::sniffer {

// The processing mode, from option capture-mode.
enum class CapSyncMode : uint8_t {
  kSync = 0,   // "sync": every connection is processed on the capture thread
  kAsync = 1,  // "async": every connection gets its own task from its first segment
  kAuto = 2,   // "auto": a connection moves to its task when its decoder first leaves data buffered
};

// A handler's answer on a message.
enum class DecoderResponse : uint8_t {
  DecoderNeedMore = 0,  // incomplete: keep the buffered segments
  DecoderConsumed = 1,  // done: drop the buffered segments
  DecoderGiveUp = 2,    // cannot follow this connection: drop them and stop decoding it
};

// A connection event code.
enum class ConnectionState : uint8_t {
  ConnOpenSyn = 1,       // made from a client SYN (no ACK, no payload)
  ConnOpenNoSyn = 2,     // made from any other segment
  ConnOpenHint = 3,      // never sent
  ConnCloseFin = 4,      // closed by a segment with FIN
  ConnCloseRst = 5,      // closed by a segment with RST and without FIN
  ConnCloseLru = 6,      // evicted from a full table
  ConnCloseHint = 7,     // never sent
  ConnCloseDecoder = 8,  // never sent
  ConnEncrypted = 9,     // the decoder answered DecoderGiveUp
};

// The per-connection decoder. Reader-less calls of OnRequest and OnResponse tell the decoder that
// the buffered bytes were dropped and it should finish what it has pending, with `t` as the end.
// `t` may be the zero time. A reader is valid only during the call; it reads the connection's
// buffered segments in place.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;

  // Forget everything: a SYN started the connection anew, a segment arrived before the first
  // buffered one, or the connection is being closed.
  virtual void OnClear() = 0;
  // Information about the connection for the metrics agent; the sniffer never calls it.
  virtual void OnConninfo(const common::MetricAgentData& /*record*/) {}
  // Client bytes of the current request.
  virtual DecoderResponse OnRequest(bm::Time t, TcpReader* reader) = 0;
  // The request/response exchange starts anew.
  virtual void OnReset() = 0;
  // Server bytes of the current response; `t` is the capture time of the first server segment
  // that acknowledges the whole request, or the zero time when a flush ends.
  virtual DecoderResponse OnResponse(bm::Time t, TcpReader* reader) = 0;
  // For a debug line when the command the decoder left incomplete in the stream `reader` reads
  // is dropped because it is longer than a message may be: its verb and its length so far, never
  // its arguments. Empty when the decoder cannot tell.
  virtual std::string DescribeIncomplete(TcpReader& /*reader*/) { return {}; }
  // Client bytes were lost to the capture, or dropped unread, before the bytes that the next
  // OnRequest reads: the command being decoded can never be completed and is abandoned, and the
  // next bytes may begin inside a command. What was decoded before stays pending for the answer.
  virtual void OnGap() {}
};

// Makes the handler of one new connection.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace bm::proto::tcp::sniffer
