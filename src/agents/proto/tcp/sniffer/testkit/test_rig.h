// Test support: a sniffer over crafted IPv4 segments between clients 10.0.0.1:<port> and the
// binding 10.0.0.2:6379, with a recording handler (or one of the test's), an event queue and an
// executor whose timers follow a ManualClock. Not part of the library.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agents/proto/tcp/sniffer/dispatch.h"
#include "agents/proto/tcp/sniffer/testkit/recording_handler.h"
#include "core/base/chan.h"
#include "core/base/time.h"

namespace bm::proto::tcp::sniffer::testkit {

inline constexpr uint32_t kClientAddr = 0x0100000A;  // 10.0.0.1 in wire order
inline constexpr uint32_t kServerAddr = 0x0200000A;  // 10.0.0.2
inline constexpr uint16_t kServerPort = 6379;

inline const char* eventName(ConnectionState s) {
  switch (s) {
    case ConnectionState::ConnOpenSyn:
      return "OpenSyn";
    case ConnectionState::ConnOpenNoSyn:
      return "OpenNoSyn";
    case ConnectionState::ConnCloseFin:
      return "CloseFin";
    case ConnectionState::ConnCloseRst:
      return "CloseRst";
    case ConnectionState::ConnCloseLru:
      return "CloseLru";
    case ConnectionState::ConnEncrypted:
      return "Encrypted";
    default:
      return "?";
  }
}

inline tcpConnectionKey clientKey(uint16_t port) { return uint64_t{kClientAddr} << 16 | port; }

struct RigOptions {
  CapSyncMode mode = CapSyncMode::kSync;
  uint32_t maxConn = 16;
  uint32_t streamLengthLimit = 100;
  size_t workers = 2;
  bool manualTimers = true;
  bool cooperative = false;  // no workers: the tasks run on the thread that dispatches
  TcpConnectionHandlerFactory handlerFactory = nullptr;  // none: the recording handler of `log`
};

class Rig {
 public:
  explicit Rig(RigOptions o = {})
      : exec_(Executor::Options{o.workers, &clock, o.manualTimers, o.cooperative}), events(4096) {
    SnifferOptions so;
    so.device = "BMtestDEV";
    so.bindings = parseBindings({"10.0.0.2:6379"}).value();
    so.maxConn = o.maxConn;
    so.syncMode = o.mode;
    so.streamLengthLimit = o.streamLengthLimit;
    so.ConnectionEvent = &events;
    so.handlerFactory = o.handlerFactory ? std::move(o.handlerFactory) : log.factory();
    so.executor = &exec_;
    sniffer = TcpConnectionSniffer::New(std::move(so)).value();
  }
  ~Rig() {
    sniffer->closeAll();
    exec_.waitIdle();
  }

  // A segment of the connection of client port `port`; `client` gives the direction.
  TcpPacket seg(bool client, uint16_t port, uint32_t seq, uint32_t ack, uint16_t flags,
                std::string_view payload) {
    TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = client ? kClientAddr : kServerAddr;
    p.DstAddr0 = client ? kServerAddr : kClientAddr;
    p.Source = client ? port : kServerPort;
    p.Dest = client ? kServerPort : port;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Flags = flags;
    p.HeaderLen = 40;
    p.Payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    p.Timestamp = clock.now();
    return p;
  }

  // Dispatches a segment whose payload lives only during the call (as libpcap's frame does):
  // the bytes are overwritten afterwards, so a kept view shows up as corrupted data.
  void send(bool client, uint16_t port, uint32_t seq, uint32_t ack, uint16_t flags,
            std::string_view payload) {
    std::string frame(payload);
    TcpPacket p = seg(client, port, seq, ack, flags, frame);
    sniffer->dispatchPacket(p);
    frame.assign(frame.size(), '#');
  }
  void c(uint16_t port, uint32_t seq, uint32_t ack, std::string_view payload,
         uint16_t flags = pcap::pkt::kFlagAck | pcap::pkt::kFlagPsh) {
    send(true, port, seq, ack, flags, payload);
  }
  void s(uint16_t port, uint32_t seq, uint32_t ack, std::string_view payload,
         uint16_t flags = pcap::pkt::kFlagAck | pcap::pkt::kFlagPsh) {
    send(false, port, seq, ack, flags, payload);
  }

  // The events received so far, joined by blanks.
  std::string drainEvents() {
    std::string out;
    while (auto e = events.tryRecv()) {
      if (!out.empty()) {
        out += ' ';
      }
      out += eventName(*e);
    }
    return out;
  }

  // Steps the clock and lets due timers and the tasks run.
  void advance(Duration d) {
    clock.advance(d);
    exec_.fireDueTimers();
    exec_.waitIdle();
  }
  void idle() { exec_.waitIdle(); }
  Executor& executor() { return exec_; }

  ManualClock clock;

 private:
  Executor exec_;

 public:
  bm::Chan<ConnectionState> events;
  CallLog log;
  std::unique_ptr<TcpConnectionSniffer> sniffer;
};

}  // namespace bm::proto::tcp::sniffer::testkit
