// The connection table of one capture and the per-segment dispatch: the direction of a segment
// from the server bindings, the bounded table of client connections in use order with eviction
// of the least recently used one, the byte totals, the connection events, and the hand-over of
// each segment to its connection's reassembly (on the capture thread in sync mode, through the
// connection's queue in async mode).
//
// Threads: one capture thread per sniffer calls dispatchPacket. The process-wide snifferMutex
// guards every table, use order, handler factory and the byte totals; it is held only for table
// work, never while a decoder runs, a connection closes or anything is sent on a queue.
//
// Lifetime: a sniffer must outlive the tasks of its async connections (they use its event queue,
// device name and table); the run closes every connection at its end and the agent never destroys
// a sniffer while tasks may run. Tests close, then wait for their executor to go idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/proto/tcp/sniffer/connection.h"
#include "agents/proto/tcp/sniffer/executor.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/utils/u64dllist/list.h"
#include "core/base/chan.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "xnet/bindstr.h"

namespace bm::proto::tcp::sniffer {

// (client address word << 16) | client port. The address word of IPv4 is SrcAddr0/DstAddr0, of
// IPv6 ipv6hash48 of its 16 bytes. The family is not recorded: equal keys share one connection.
using tcpConnectionKey = uint64_t;  // NOLINT(readability-identifier-naming)

// 48-bit hash of 16 IPv6 address bytes in network order.
uint64_t ipv6hash48(const uint8_t b[16]);  // NOLINT(readability-identifier-naming)
// The same over the four address words of a TcpPacket.
uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2,  // NOLINT
                         uint32_t w3);

tcpConnectionKey srcKey(const TcpPacket& p);
tcpConnectionKey dstKey(const TcpPacket& p);
// The key of a server binding: the IPv4 word for an address with a four-byte form (mapped ones
// included), ipv6hash48 otherwise.
tcpConnectionKey bindingKey(const xnet::AddrPort& a);

// Process-wide state shared by every sniffer.
bm::Mutex& snifferMutex();
// Bytes (IP and TCP headers plus payload) of every dispatched client / other segment. Written
// under snifferMutex; may be read without it.
extern std::atomic<uint64_t> totalRequestBytes;   // NOLINT(readability-identifier-naming)
extern std::atomic<uint64_t> totalResponseBytes;  // NOLINT(readability-identifier-naming)
// Set to 1 for a client (server) segment with payload on a tracked connection; taken back by the
// watchdog with compare-and-swap.
extern std::atomic<uint64_t> requestSeen;   // NOLINT(readability-identifier-naming)
extern std::atomic<uint64_t> responseSeen;  // NOLINT(readability-identifier-naming)

struct SnifferOptions {
  std::string device;                                    // a device name, "helper" or "BMtestDEV"
  std::vector<xnet::AddrPort> bindings;                  // the server bindings on this device
  uint32_t maxConn = 8000;                               // table capacity, 1 to 4294967295
  CapSyncMode syncMode = CapSyncMode::kSync;             // from capture-mode
  uint32_t streamLengthLimit = 100;                      // segments per message; 0 = no limit
  bool supportIPv6 = false;                              // IPv6 bindings are captured
  bool reportIncompletePayload = true;                   // always on in this agent
  bool captureResponses = true;                          // always on in this agent
  bm::Chan<ConnectionState>* ConnectionEvent = nullptr;  // none: no event is sent
  TcpConnectionHandlerFactory handlerFactory;
  Executor* executor = nullptr;  // null: Executor::processWide()
};

// Parses canonical binding texts ("10.0.0.5:6379", "[::1]:6379") into address and port pairs.
Result<std::vector<xnet::AddrPort>> parseBindings(const std::vector<std::string>& texts);

// NOLINTBEGIN(readability-identifier-naming): field and operation names the agent uses
class TcpConnectionSniffer {
 public:
  // Fails when the table of maxConn entries cannot be allocated; maxConn 0 is refused with
  // bm::Panic("invalid list capacity").
  static Result<std::unique_ptr<TcpConnectionSniffer>> New(SnifferOptions options);

  // The per-segment callback of the capture loop. p is the capture's reused record, valid only
  // during the call; its IsRequest is set here. Always answers false. A decoder failure disables
  // only its connection; other failures propagate to the run.
  bool dispatchPacket(TcpPacket& p);

  // Removes the connection of key (already taken out of idleConnByUsage) and closes it; sends
  // ConnCloseLru when evicted. locked: the caller holds snifferMutex, which is released around
  // the close and the event.
  void disposeConnection(tcpConnectionKey key, bool evicted, bool locked);

  // The end of the run: takes every connection out of the table and closes it (no events).
  void closeAll();
  // Clears the handler factory (the loop has ended); no connection is made afterwards.
  void clearHandlerFactory();
  // Connections in the table.
  uint32_t connTracked() const;
  // Removes conn from the table and the use order if it is still there (a failed task).
  void removeIfPresent(const tcpConnection& conn);
  // Sends an event unless there is no queue; waits while full; dropped once closed.
  void sendEvent(ConnectionState s) const { view_.sendEvent(s); }
  // The connection of key, for tests (takes snifferMutex).
  std::shared_ptr<tcpConnection> find(tcpConnectionKey key) const;
  // Connections in async mode whose task has not ended.
  int32_t activeAsyncConns() const {
    return view_.activeAsyncConns.load(std::memory_order_relaxed);
  }

 private:
  explicit TcpConnectionSniffer(utils::u64dllist::List list);
  bool isBinding(tcpConnectionKey k) const {
    for (tcpConnectionKey b : bindingMap_) {
      if (b == k) {
        return true;
      }
    }
    return false;
  }

  // What the connections see: device, stream limit, executor, event queue, async count.
  SnifferView view_;
  std::unordered_map<tcpConnectionKey, std::shared_ptr<tcpConnection>> connections;
  utils::u64dllist::List idleConnByUsage;
  TcpConnectionHandlerFactory handlerFactory;
  std::vector<xnet::AddrPort> bindings;
  bool supportIPv6 = false;
  bool reportIncompletePayload = true;
  CapSyncMode syncMode = CapSyncMode::kSync;
  bool captureResponses = true;
  std::vector<tcpConnectionKey> bindingMap_;  // binds are few: a flat array
};
// NOLINTEND(readability-identifier-naming)

}  // namespace bm::proto::tcp::sniffer
