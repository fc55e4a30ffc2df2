#include "agents/proto/tcp/sniffer/dispatch.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/mutex.h"
#include "log/log.h"

namespace bm::proto::tcp::sniffer {

namespace pkt = pcap::pkt;

std::atomic<uint64_t> totalRequestBytes{0};
std::atomic<uint64_t> totalResponseBytes{0};
std::atomic<uint64_t> requestSeen{0};
std::atomic<uint64_t> responseSeen{0};

bm::Mutex& snifferMutex() {
  static bm::Mutex* m = new bm::Mutex;  // never destroyed: tasks may outlive main
  return *m;
}

uint64_t ipv6hash48(const uint8_t b[16]) {
  auto v = [](unsigned x) { return static_cast<uint64_t>(x & 0xFF); };
  return v(b[0] ^ b[6] ^ b[10]) << 40 | v(b[1] ^ b[7] ^ b[11]) << 32 |
         v(b[2] ^ b[8] ^ b[12]) << 24 | v(b[3] ^ b[9] ^ b[13]) << 16 |
         v(b[4] ^ ((b[6] + b[7]) & 0xFF) ^ b[14]) << 8 | v(b[5] ^ ((b[8] + b[9]) & 0xFF) ^ b[15]);
}

uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  const uint32_t w[4] = {w0, w1, w2, w3};
  uint8_t b[16];
  std::memcpy(b, w, sizeof b);  // the words hold the address bytes in wire order
  return ipv6hash48(b);
}

tcpConnectionKey srcKey(const TcpPacket& p) {
  uint64_t word =
      p.IsIPv4 ? p.SrcAddr0 : ipv6hash48_comp(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3);
  return word << 16 | p.Source;
}

tcpConnectionKey dstKey(const TcpPacket& p) {
  uint64_t word =
      p.IsIPv4 ? p.DstAddr0 : ipv6hash48_comp(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3);
  return word << 16 | p.Dest;
}

tcpConnectionKey bindingKey(const xnet::AddrPort& a) {
  xnet::IP ip = a.ip.unmap();
  uint64_t word = 0;
  if (ip.is4()) {
    auto b = ip.bytes();
    word = uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24;
  } else if (ip.is16()) {
    word = ipv6hash48(ip.bytes().data());
  }
  return word << 16 | a.port;
}

Result<std::vector<xnet::AddrPort>> parseBindings(const std::vector<std::string>& texts) {
  std::vector<xnet::AddrPort> out;
  for (const std::string& t : texts) {
    std::optional<xnet::AddrPort> a = xnet::parseAddrPort(t, false);
    if (!a) {
      return Err("invalid binding " + t);
    }
    out.push_back(*a);
  }
  return out;
}

TcpConnectionSniffer::TcpConnectionSniffer(utils::u64dllist::List list)
    : idleConnByUsage(std::move(list)) {}

Result<std::unique_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::New(SnifferOptions o) {
  Result<utils::u64dllist::List> list = utils::u64dllist::New(o.maxConn);
  if (!list) {
    return tl::unexpected(list.error());
  }
  std::unique_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer(std::move(*list)));
  s->connections.reserve(std::min<size_t>(o.maxConn, 1 << 16));
  s->handlerFactory = std::move(o.handlerFactory);
  s->bindings = std::move(o.bindings);
  s->supportIPv6 = o.supportIPv6;
  s->reportIncompletePayload = o.reportIncompletePayload;
  s->syncMode = o.syncMode;
  s->captureResponses = o.captureResponses;
  SnifferView& v = s->view_;
  v.device = std::move(o.device);
  v.ConnectionEvent = o.ConnectionEvent;
  v.streamLengthLimit = o.streamLengthLimit;
  v.executor = o.executor != nullptr ? o.executor : &Executor::processWide();
  TcpConnectionSniffer* self = s.get();
  v.removeIfPresent = [self](const tcpConnection& c) { self->removeIfPresent(c); };
  for (const xnet::AddrPort& b : s->bindings) {
    tcpConnectionKey k = bindingKey(b);
    if (!s->isBinding(k)) {
      s->bindingMap_.push_back(k);
    }
  }
  return s;
}

bool TcpConnectionSniffer::dispatchPacket(TcpPacket& p) {
  const tcpConnectionKey dk = dstKey(p);
  tcpConnectionKey key = dk;
  p.IsRequest = isBinding(dk);
  if (p.IsRequest) {
    key = srcKey(p);
  }
  const size_t plen = p.Payload.size();
  const bool syn = (p.Flags & pkt::kFlagSyn) != 0;

  std::unique_lock<bm::Mutex> lock(snifferMutex());
  std::atomic<uint64_t>& total = p.IsRequest ? totalRequestBytes : totalResponseBytes;
  total.store(total.load(std::memory_order_relaxed) + p.HeaderLen + plen,
              std::memory_order_relaxed);

  auto it = connections.find(key);
  if ((p.Flags & (pkt::kFlagFin | pkt::kFlagRst)) != 0) {
    if (it == connections.end()) {
      return false;
    }
    std::shared_ptr<tcpConnection> conn = std::move(it->second);
    connections.erase(it);
    idleConnByUsage.Remove(conn->usageListNode);
    lock.unlock();
    if ((p.Flags & pkt::kFlagFin) != 0 && plen > 0) {
      // The peer receives these bytes (a client's last command, often): decoded first, ended by
      // the close.
      conn->dispatch(p, /*autoAsync=*/false);
    }
    conn->close();
    sendEvent((p.Flags & pkt::kFlagFin) != 0 ? ConnectionState::ConnCloseFin
                                             : ConnectionState::ConnCloseRst);
    return false;
  }

  tcpConnection* c = nullptr;
  // Held only when another flow (the connection's task) may drop the table's reference.
  std::shared_ptr<tcpConnection> hold;
  if (it != connections.end()) {
    c = it->second.get();
    if (plen == 0 && !syn) {
      // A bare acknowledgment.
      if (c->lastOpWasARequest) {
        idleConnByUsage.MoveToBack(c->usageListNode);
      }
      return false;
    }
    idleConnByUsage.MoveToBack(c->usageListNode);
    if (c->syncStatus.load(std::memory_order_acquire) >= kStatusAsync) {
      hold = it->second;
    }
    lock.unlock();
  } else {
    if (!syn && (plen == 0 || !p.IsRequest)) {
      return false;
    }
    if (!handlerFactory) {
      return false;  // the loop has ended
    }
    if (idleConnByUsage.IsFull()) {
      utils::u64dllist::IdxType front = idleConnByUsage.Front();
      tcpConnectionKey evicted = idleConnByUsage.Remove(front);
      disposeConnection(evicted, true, true);
    }
    hold = std::make_shared<tcpConnection>(view_, key, handlerFactory());
    c = hold.get();
    connections.emplace(key, hold);
    c->usageListNode = idleConnByUsage.PushBack(key);
    lock.unlock();
    if (syncMode == CapSyncMode::kAsync) {
      c->setAsyncMode();
    }
    sendEvent(syn && (p.Flags & pkt::kFlagAck) == 0 && p.IsRequest && plen == 0
                  ? ConnectionState::ConnOpenSyn
                  : ConnectionState::ConnOpenNoSyn);
  }

  if (plen > 0) {
    c->lastOpWasARequest = p.IsRequest;
    std::atomic<uint64_t>& seen = p.IsRequest ? requestSeen : responseSeen;
    if (seen.load(std::memory_order_relaxed) == 0) {
      seen.exchange(1);
    }
  }

  c->dispatch(p, syncMode == CapSyncMode::kAuto);
  return false;
}

void TcpConnectionSniffer::disposeConnection(tcpConnectionKey key, bool evicted, bool locked) {
  auto it = connections.find(key);
  if (it == connections.end()) {
    log::Printf("disposeConnection failed for key {}", key);
    return;
  }
  std::shared_ptr<tcpConnection> conn = std::move(it->second);
  connections.erase(it);
  if (locked) {
    snifferMutex().unlock();
  }
  conn->close();
  if (evicted) {
    sendEvent(ConnectionState::ConnCloseLru);
  }
  if (locked) {
    snifferMutex().lock();
  }
}

void TcpConnectionSniffer::closeAll() {
  std::vector<std::shared_ptr<tcpConnection>> all;
  {
    std::lock_guard<bm::Mutex> lock(snifferMutex());
    all.reserve(connections.size());
    for (auto& [k, conn] : connections) {
      idleConnByUsage.Remove(conn->usageListNode);
      all.push_back(std::move(conn));
    }
    connections.clear();
  }
  for (auto& conn : all) {
    conn->close();
  }
}

void TcpConnectionSniffer::clearHandlerFactory() {
  std::lock_guard<bm::Mutex> lock(snifferMutex());
  handlerFactory = nullptr;
}

uint32_t TcpConnectionSniffer::connTracked() const {
  std::lock_guard<bm::Mutex> lock(snifferMutex());
  return static_cast<uint32_t>(connections.size());
}

void TcpConnectionSniffer::removeIfPresent(const tcpConnection& conn) {
  std::lock_guard<bm::Mutex> lock(snifferMutex());
  auto it = connections.find(conn.key);
  if (it != connections.end() && it->second.get() == &conn) {
    idleConnByUsage.Remove(conn.usageListNode);
    connections.erase(it);
  }
}

std::shared_ptr<tcpConnection> TcpConnectionSniffer::find(tcpConnectionKey key) const {
  std::lock_guard<bm::Mutex> lock(snifferMutex());
  auto it = connections.find(key);
  return it == connections.end() ? nullptr : it->second;
}

}  // namespace bm::proto::tcp::sniffer
