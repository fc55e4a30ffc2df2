#include "core/aggregator/client.h"

#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/base/mutex.h"
#include "core/base/panic.h"
#include "core/text/errno.h"
#include "xnet/ip.h"

namespace bm::aggregator {

namespace {

constexpr std::string_view kTestAddress = "STA_test_dummy";

std::atomic<bool> test_client_enabled{false};

// ---- Go's host:port rules ----

Error addrError(std::string_view addr, std::string_view why) {
  return Error(fmt::format("address {}: {}", addr, why));
}

// As Go's net.SplitHostPort.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    return Err(addrError(hostport, "missing port in address"));
  }
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return Err(addrError(hostport, "missing ']' in address"));
    }
    if (end + 1 == hostport.size()) {
      return Err(addrError(hostport, "missing port in address"));
    }
    if (end + 1 != i) {
      return Err(addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                              : "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return Err(addrError(hostport, "too many colons in address"));
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Err(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Err(addrError(hostport, "unexpected ']' in address"));
  }
  return std::make_pair(std::string(host), std::string(hostport.substr(i + 1)));
}

Result<uint16_t> lookupPort(const std::string& port) {
  if (port.empty()) {
    return uint16_t{0};
  }
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long v = 0;
    for (char c : port) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 65535) {
        return Err(addrError(port, "invalid port"));
      }
    }
    return static_cast<uint16_t>(v);
  }
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "udp", &se, buf, sizeof(buf), &found) == 0 &&
      found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return Err(fmt::format("lookup udp/{}: unknown port", port));
}

enum class Family { kAny, k4, k6 };

struct Dest {
  xnet::IP ip;  // 4 or 16 bytes
  uint32_t scope = 0;
  uint16_t port = 0;
};

Result<xnet::IP> pickAddress(const std::string& host, Family fam) {
  // A literal, with an optional zone for IPv6.
  std::string_view lit = host;
  if (auto ip = xnet::parseIP(lit)) {
    xnet::IP u = ip->unmap();
    if ((fam == Family::k4) != u.is4() && fam != Family::kAny) {
      return Err(addrError(host, "no suitable address found"));
    }
    return *ip;
  }
  addrinfo hints{};
  hints.ai_family = fam == Family::k4 ? AF_INET : fam == Family::k6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == EAI_FAIL) {
      return Err(fmt::format("lookup {}: no such host", host));
    }
    return Err(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  std::optional<xnet::IP> v4;
  std::optional<xnet::IP> v6;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !v4) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      v4 = xnet::IP::fromBytes(
          {reinterpret_cast<const uint8_t*>(&sin->sin_addr), sizeof(sin->sin_addr)});
    } else if (ai->ai_family == AF_INET6 && !v6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      v6 = xnet::IP::fromBytes(
          {reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), sizeof(sin6->sin6_addr)});
    }
  }
  freeaddrinfo(res);
  if (v4 && fam != Family::k6) {
    return *v4;
  }
  if (v6 && fam != Family::k4) {
    return *v6;
  }
  return Err(addrError(host, "no suitable address found"));
}

Result<Dest> resolveUDP(std::string_view address, Family fam) {
  auto hp = splitHostPort(address);
  if (!hp) {
    return Err(hp.error());
  }
  auto port = lookupPort(hp->second);
  if (!port) {
    return Err(port.error());
  }
  Dest d;
  d.port = *port;
  std::string host = hp->first;
  if (const size_t pct = host.find('%'); pct != std::string::npos) {
    const std::string zone = host.substr(pct + 1);
    host.resize(pct);
    d.scope = if_nametoindex(zone.c_str());
    if (d.scope == 0 && !zone.empty() &&
        std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      d.scope = static_cast<uint32_t>(std::strtoul(zone.c_str(), nullptr, 10));
    }
  }
  if (host.empty()) {
    d.ip = fam == Family::k4 ? xnet::IP::v4(0, 0, 0, 0) : xnet::IP::v6Unspecified();
    return d;
  }
  auto ip = pickAddress(host, fam);
  if (!ip) {
    return Err(ip.error());
  }
  d.ip = *ip;
  return d;
}

// ---- UDP ----

class UdpClientImpl final : public Client {
 public:
  UdpClientImpl(int fd, int family, Dest dest, std::string local)
      : fd_(fd), family_(family), dest_(std::move(dest)), local_(std::move(local)) {
    addr_ = std::string(xnet::formatIPPort(dest_.ip, dest_.port).view());
    std::memset(&sa_, 0, sizeof(sa_));
    const xnet::IP u = dest_.ip.unmap();
    if (family_ == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&sa_);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(dest_.port);
      std::memcpy(&sin->sin_addr, u.bytes().data(), 4);
      sa_len_ = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&sa_);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(dest_.port);
      sin6->sin6_scope_id = dest_.scope;
      if (u.is4()) {  // the v4-mapped form on a dual-stack socket
        uint8_t* b = reinterpret_cast<uint8_t*>(&sin6->sin6_addr);
        b[10] = 0xff;
        b[11] = 0xff;
        std::memcpy(b + 12, u.bytes().data(), 4);
      } else {
        std::memcpy(&sin6->sin6_addr, dest_.ip.bytes().data(), 16);
      }
      sa_len_ = sizeof(sockaddr_in6);
    }
  }
  ~UdpClientImpl() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  std::string Addr() const override { return addr_; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  Status Close() override {
    if (fd_ < 0) {
      return Err(fmt::format("close udp {}: use of closed network connection", local_));
    }
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      return Err(fmt::format("close udp {}: {}", local_, text::ErrnoText(errno)));
    }
    return Ok();
  }

  WriteResult Write(std::string_view b) override {
    WriteResult r;
    if (fd_ < 0) {
      r.err = Err(fmt::format("write udp {}->{}: use of closed network connection", local_, addr_));
      return r;
    }
    ssize_t n;
    do {
      n = ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa_),
                   sa_len_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      r.err = Err(
          fmt::format("write udp {}->{}: {}", local_, addr_, text::SyscallError("sendto", errno)));
      return r;
    }
    r.n = static_cast<size_t>(n);
    return r;
  }

 private:
  int fd_;
  int family_;
  Dest dest_;
  std::string local_;
  std::string addr_;
  sockaddr_storage sa_;
  socklen_t sa_len_ = 0;
};

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "<nil>";
  }
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    return std::string(xnet::formatIPPort({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4},
                                          ntohs(sin->sin_port))
                           .view());
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  return std::string(xnet::formatIPPort({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16},
                                        ntohs(sin6->sin6_port))
                         .view());
}

// A datagram socket of that family bound to port 0 on every address; the descriptor or the error.
Result<int> openDatagram(int family, bool v6only, std::string_view net) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Err(fmt::format("listen {} :0: {}", net, text::SyscallError("socket", errno)));
  }
  int rc;
  if (family == AF_INET6) {
    const int on = v6only ? 1 : 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));  // best effort, as Go
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin6), sizeof(sin6));
  } else {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
  }
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return Err(fmt::format("listen {} :0: {}", net, text::SyscallError("bind", e)));
  }
  return fd;
}

// ---- Unix ----

void setSendTimeout(int fd, Duration d) {
  const int64_t us = std::max<int64_t>(1, (d.count() + 999) / 1000);  // 0 would mean "forever"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));  // cannot fail on a socket
}

class UnixClientImpl final : public Client {
 public:
  UnixClientImpl(std::string path, Duration timeout) : dst_(std::move(path)), timeout_(timeout) {}
  ~UnixClientImpl() override { dropLocked(); }

  std::string Addr() const override {
    std::lock_guard<bm::Mutex> lock(mu_);
    return dst_ ? *dst_ : std::string("<nil>");
  }
  bool IsPacketOriented() const override { return false; }

  Status Close() override {
    std::lock_guard<bm::Mutex> lock(mu_);
    dropLocked();
    dst_.reset();
    return Ok();
  }

  void Reset() override {
    std::lock_guard<bm::Mutex> lock(mu_);
    dropLocked();
  }

  WriteResult Write(std::string_view b) override {
    std::lock_guard<bm::Mutex> lock(mu_);
    WriteResult r;
    if (fd_ < 0) {
      if (!dst_) {
        r.err = Err("UnixClient.Write: closed");
        return r;
      }
      bool timed_out = false;
      if (!connectLocked(timed_out)) {
        r.err = Err("UnixClient.Write: cannot connect");
        r.timed_out = timed_out;
        return r;
      }
    } else if (timeout_changed_) {
      setSendTimeout(fd_, timeout_);
      timeout_changed_ = false;
    }
    const SteadyTime deadline = SteadyClock::now() + timeout_;
    size_t off = 0;
    int err = 0;
    bool first = true;
    while (off < b.size()) {
      if (!first) {
        const Duration left = deadline - SteadyClock::now();
        if (left <= Duration::zero()) {
          err = EAGAIN;
          break;
        }
        setSendTimeout(fd_, left);
        timeout_changed_ = true;
      }
      first = false;
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        err = errno;
        break;
      }
      if (n == 0) {
        break;
      }
      off += static_cast<size_t>(n);
    }
    r.n = off;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      r.err = Err(fmt::format("write unix @->{}: i/o timeout", *dst_));
      r.timed_out = true;
    } else if (err != 0) {
      r.err = Err(fmt::format("write unix @->{}: write: {}", *dst_, text::ErrnoText(err)));
    } else if (off == 0 && !b.empty()) {
      r.err = Err(fmt::format("UnixClient.Write: Write returned with nr={} for write len={}", off,
                              b.size()));
    }
    if (!r.err) {
      dropLocked();
    }
    return r;
  }

 private:
  bool connectLocked(bool& timed_out) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (dst_->size() >= sizeof(sun.sun_path)) {
      return false;
    }
    std::memcpy(sun.sun_path, dst_->data(), dst_->size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    // Set before connect: on Linux it bounds the connect as well as every send.
    setSendTimeout(fd, timeout_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof(sun)) != 0) {
      timed_out = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
      ::close(fd);
      return false;
    }
    fd_ = fd;
    timeout_changed_ = false;
    return true;
  }

  void dropLocked() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  mutable bm::Mutex mu_;
  std::optional<std::string> dst_;
  const Duration timeout_;
  int fd_ = -1;
  bool timeout_changed_ = false;
};

// ---- the test client ----

class TestClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Status Close() override { return Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view b) override {
    std::string& buf = testClientBuffer();
    buf.append(b);
    if (!b.empty() && b.back() != '\n') {
      buf.push_back('\n');
    }
    WriteResult r;
    r.n = b.size();
    return r;
  }
};

}  // namespace

const Error& ErrSocketTypeNotSupported() {
  static const Error* e = new Error("socket type not supported by OS");
  return *e;
}

void enableTestClient() { test_client_enabled.store(true); }

std::string& testClientBuffer() {
  static std::string* buf = new std::string();
  return *buf;
}

Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  Family fam;
  int fd;
  int family;
  if (network == "udp4") {
    fam = Family::k4;
    auto s = openDatagram(AF_INET, false, network);
    if (!s) {
      return Err(s.error());
    }
    fd = *s;
    family = AF_INET;
  } else if (network == "udp6") {
    fam = Family::k6;
    auto s = openDatagram(AF_INET6, true, network);
    if (!s) {
      return Err(s.error());
    }
    fd = *s;
    family = AF_INET6;
  } else {
    auto s = openDatagram(AF_INET6, false, network);
    family = AF_INET6;
    fam = Family::kAny;
    if (!s) {
      // A kernel without IPv6: an IPv4 socket instead.
      s = openDatagram(AF_INET, false, network);
      family = AF_INET;
      fam = Family::k4;
      if (!s) {
        return Err(s.error());
      }
    }
    fd = *s;
  }
  auto dest = resolveUDP(address, fam);
  if (!dest) {
    ::close(fd);
    return Err(dest.error());
  }
  std::string local = localText(fd);
  return std::unique_ptr<Client>(new UdpClientImpl(fd, family, std::move(*dest), std::move(local)));
}

std::unique_ptr<Client> UnixClient(std::string path, const ClientOptions& opts) {
  return std::make_unique<UnixClientImpl>(std::move(path), opts.timeout);
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address,
                                          const ClientOptions& opts) {
  if (address == kTestAddress && test_client_enabled.load()) {
    testClientBuffer().clear();
    return std::unique_ptr<Client>(new TestClient());
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return UDPClient(network, address);
  }
  if (network == "unix") {
    return UnixClient(std::string(address), opts);
  }
  if (network == "auto") {
    return NewClient(!address.empty() && address[0] == '/' ? "unix" : "udp", address, opts);
  }
  throw Panic("unsupported network type: " + std::string(network));
}

}  // namespace bm::aggregator
