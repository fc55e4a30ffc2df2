#include "tests/aggregator/test_aggregator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace bm::testagg {

namespace {

uint16_t be16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
uint32_t be32(const char* p) { return (uint32_t{be16(p)} << 16) | be16(p + 2); }
uint64_t be64(const char* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

std::string errnoText(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

bool parseValue(std::string_view s, double& v) {
  if (s == "NaN") {
    v = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (s == "+Inf") {
    v = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-Inf") {
    v = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '-' || s[0] == '.')) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseHost(std::string_view s, uint64_t& h) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), h);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// One text line: [host] name value type.
bool decodeLine(std::string_view line, uint64_t source, std::vector<Point>& out) {
  std::string_view f[5];
  size_t n = 0;
  while (n < 5) {
    const size_t sp = line.find(' ');
    f[n++] = line.substr(0, sp);
    if (sp == std::string_view::npos) {
      break;
    }
    line.remove_prefix(sp + 1);
    if (n == 5) {
      return false;
    }
  }
  if (n != 3 && n != 4) {
    return false;
  }
  Point pt;
  pt.transport = Transport::kUdp;
  pt.source = source;
  size_t i = 0;
  if (n == 4) {
    if (!parseHost(f[0], pt.host) || pt.host == 0) {
      return false;
    }
    i = 1;
  }
  pt.name = std::string(f[i]);
  std::string_view type = f[i + 2];
  std::string_view val = f[i + 1];
  if (pt.name.empty() || type.size() != 1) {
    return false;
  }
  pt.type = type[0];
  if (pt.type == 't') {
    if (val.size() < 2 || val.substr(val.size() - 2) != "us") {
      return false;
    }
    val.remove_suffix(2);
  } else if (pt.type != 'c' && pt.type != 'd' && pt.type != 'g') {
    return false;
  }
  double v = 0;
  if (!parseValue(val, v)) {
    return false;
  }
  pt.bits = std::bit_cast<uint64_t>(v);
  out.push_back(std::move(pt));
  return true;
}

}  // namespace

std::string_view transportName(Transport t) { return t == Transport::kUnix ? "unix" : "udp"; }

double Point::value() const { return std::bit_cast<double>(bits); }

bool decodeFrame(std::string_view frame, Transport t, uint64_t source, uint64_t frame_no,
                 std::vector<Point>& out) {
  if (frame.size() < 16 || be16(frame.data()) != frame.size()) {
    return false;
  }
  const size_t count = be16(frame.data() + 2);
  const uint64_t host = be64(frame.data() + 4);
  const uint32_t ts = be32(frame.data() + 12);
  const size_t start = out.size();
  size_t off = 16;
  for (size_t r = 0; r < count; ++r) {
    if (frame.size() - off < 10) {
      out.resize(start);
      return false;
    }
    const size_t n = static_cast<uint8_t>(frame[off + 9]);
    if (frame.size() - off - 10 < n) {
      out.resize(start);
      return false;
    }
    Point p;
    p.transport = t;
    p.source = source;
    p.frame = frame_no;
    p.host = host;
    p.ts = ts;
    p.bits = be64(frame.data() + off);
    p.type = frame[off + 8];
    p.name.assign(frame.data() + off + 10, n);
    out.push_back(std::move(p));
    off += 10 + n;
  }
  if (off != frame.size()) {
    out.resize(start);
    return false;
  }
  return true;
}

FrameStreamDecoder::State FrameStreamDecoder::feed(std::string_view bytes, std::vector<Point>& out,
                                                   Counts& counts) {
  if (failed_) {
    return State::kMalformed;
  }
  buf_.append(bytes);
  size_t off = 0;
  while (buf_.size() - off >= 2) {
    const size_t len = be16(buf_.data() + off);
    if (len < 16 || len > kMaxStreamFrame) {
      ++counts.malformed;
      if (len > kMaxStreamFrame) {
        ++counts.oversize;
      }
      failed_ = true;
      break;
    }
    if (buf_.size() - off < len) {
      break;
    }
    const size_t before = out.size();
    if (!decodeFrame(std::string_view(buf_).substr(off, len), Transport::kUnix, source,
                     counts.frames + 1, out)) {
      ++counts.malformed;
      failed_ = true;
      break;
    }
    ++counts.frames;
    counts.points += out.size() - before;
    off += len;
  }
  buf_.erase(0, off);
  if (failed_) {
    buf_.clear();
    return State::kMalformed;
  }
  return State::kOk;
}

void decodeTextDatagram(std::string_view dgram, uint64_t source, std::vector<Point>& out,
                        Counts& counts) {
  if (dgram.empty()) {
    return;
  }
  if (dgram.back() == '\n') {
    dgram.remove_suffix(1);
  }
  while (true) {
    const size_t lf = dgram.find('\n');
    if (decodeLine(dgram.substr(0, lf), source, out)) {
      ++counts.points;
    } else {
      ++counts.malformed;
    }
    if (lf == std::string_view::npos) {
      break;
    }
    dgram.remove_prefix(lf + 1);
  }
}

// ---- the listener ----

Result<std::unique_ptr<TestAggregator>> TestAggregator::start(Options opts) {
  std::unique_ptr<TestAggregator> a(new TestAggregator(std::move(opts)));
  a->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (a->wake_fd_ < 0) {
    return Err(errnoText("eventfd"));
  }
  if (!a->opts_.udp_addr.empty()) {
    const std::string& addr = a->opts_.udp_addr;
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return Err("udp address needs a port: " + addr);
    }
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') {
      host = host.substr(1, host.size() - 2);
    }
    const int port = std::atoi(addr.c_str() + colon + 1);
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (host.find(':') != std::string::npos) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) != 1) {
        return Err("bad udp address: " + addr);
      }
      len = sizeof(*sin6);
      family = AF_INET6;
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET, host.empty() ? "0.0.0.0" : host.c_str(), &sin->sin_addr) != 1) {
        return Err("bad udp address: " + addr);
      }
      len = sizeof(*sin);
      family = AF_INET;
    }
    a->udp_fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (a->udp_fd_ < 0) {
      return Err(errnoText("udp socket"));
    }
    const int on = 1;
    (void)setsockopt(a->udp_fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));  // see readUdp
    if (a->opts_.udp_rcvbuf > 0) {
      (void)setsockopt(a->udp_fd_, SOL_SOCKET, SO_RCVBUF, &a->opts_.udp_rcvbuf,
                       sizeof(a->opts_.udp_rcvbuf));  // a hint; the kernel may round it
    }
    if (bind(a->udp_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return Err(errnoText("udp bind " + addr));
    }
    len = sizeof(ss);
    getsockname(a->udp_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    a->udp_port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  if (!a->opts_.unix_path.empty()) {
    if (auto st = a->listenUnix(128); !st) {
      return Err(st.error());
    }
  }
  a->thread_ = std::thread([p = a.get()] { p->loop(); });
  return a;
}

TestAggregator::~TestAggregator() {
  {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    quit_ = true;
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  if (thread_.joinable()) {
    thread_.join();
  }
  for (Conn& c : conns_) {
    close(c.fd);
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(opts_.unix_path.c_str());
  }
  if (udp_fd_ >= 0) {
    close(udp_fd_);
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
  }
}

std::string TestAggregator::udpAddr() const { return fmt::format("127.0.0.1:{}", udp_port_); }

Status TestAggregator::listenUnix(int backlog) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (opts_.unix_path.size() >= sizeof(sun.sun_path)) {
    return Err("unix path too long: " + opts_.unix_path);
  }
  std::memcpy(sun.sun_path, opts_.unix_path.data(), opts_.unix_path.size());
  unlink(opts_.unix_path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return Err(errnoText("unix socket"));
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0 || listen(fd, backlog) != 0) {
    const std::string e = errnoText("unix listen " + opts_.unix_path);
    close(fd);
    return Err(e);
  }
  listen_fd_ = fd;
  return Ok();
}

Status TestAggregator::control(std::function<Status()> fn) {
  std::unique_lock<std::mutex> lock(ctl_mu_);
  ctl_cv_.wait(lock, [&] { return !ctl_pending_; });
  ctl_fn_ = std::move(fn);
  ctl_pending_ = true;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  ctl_cv_.wait(lock, [&] { return !ctl_pending_; });
  return ctl_result_;
}

void TestAggregator::stopUnix() {
  (void)control([this]() -> Status {
    while (!conns_.empty()) {
      endConnection(conns_.size() - 1, false);
    }
    if (listen_fd_ >= 0) {
      close(listen_fd_);
      listen_fd_ = -1;
      unlink(opts_.unix_path.c_str());
    }
    return Ok();
  });  // cannot fail
}

Status TestAggregator::restartUnix() {
  return control([this]() -> Status {
    if (listen_fd_ >= 0) {
      return Ok();
    }
    return listenUnix(stuck_ == Stuck::kNeverAccept ? 1 : 128);
  });
}

Status TestAggregator::setStuck(Stuck mode) {
  return control([this, mode]() -> Status {
    const bool relisten = (mode == Stuck::kNeverAccept) != (stuck_ == Stuck::kNeverAccept);
    stuck_ = mode;
    if (relisten && listen_fd_ >= 0) {
      close(listen_fd_);
      listen_fd_ = -1;
      return listenUnix(mode == Stuck::kNeverAccept ? 1 : 128);
    }
    return Ok();
  });
}

std::vector<Point> TestAggregator::points() const {
  std::lock_guard<std::mutex> lock(mu_);
  return points_;
}
Counts TestAggregator::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}
std::vector<Datagram> TestAggregator::datagrams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return datagrams_;
}
void TestAggregator::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  points_.clear();
  datagrams_.clear();
  counts_ = Counts{};
}

bool TestAggregator::waitFor(const std::function<bool(const View&)>& pred, Duration max) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, max, [&] { return pred(View{points_, counts_, datagrams_}); });
}

bool TestAggregator::waitPoints(size_t n, Duration max) {
  return waitFor([n](const View& v) { return v.points.size() >= n; }, max);
}

void TestAggregator::publish(std::vector<Point>& batch) {
  if (batch.empty()) {
    return;
  }
  if (opts_.on_points) {
    opts_.on_points(batch);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Point& p : batch) {
      points_.push_back(std::move(p));
    }
  }
  batch.clear();
  cv_.notify_all();
}

void TestAggregator::endConnection(size_t i, bool count_truncated) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.closed;
    if (count_truncated && conns_[i].dec.pending() > 0) {
      ++counts_.truncated;
    }
  }
  close(conns_[i].fd);
  conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
  cv_.notify_all();
}

void TestAggregator::readConnection(size_t i) {
  char buf[65536];
  std::vector<Point> batch;
  while (true) {
    const ssize_t n = recv(conns_[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    if (n <= 0) {
      publish(batch);
      endConnection(i, true);
      return;
    }
    FrameStreamDecoder::State st;
    {
      std::lock_guard<std::mutex> lock(mu_);
      counts_.stream_bytes += static_cast<size_t>(n);
      st = conns_[i].dec.feed(std::string_view(buf, static_cast<size_t>(n)), batch, counts_);
    }
    if (st == FrameStreamDecoder::State::kMalformed) {
      publish(batch);
      endConnection(i, false);
      return;
    }
  }
  publish(batch);
  cv_.notify_all();
}

void TestAggregator::readUdp() {
  char buf[65536];
  std::vector<Point> batch;
  while (true) {
    iovec iov{buf, sizeof(buf)};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof(ctl);
    const ssize_t n = recvmsg(udp_fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // The kernel's receive time (wall clock), moved onto the monotonic clock, so a reader that
    // was not scheduled at once does not bunch the arrivals.
    SteadyTime at = SteadyClock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec kts;
        std::memcpy(&kts, CMSG_DATA(c), sizeof(kts));
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const int64_t behind =
            (now.tv_sec - kts.tv_sec) * 1000000000LL + (now.tv_nsec - kts.tv_nsec);
        if (behind > 0) {
          at -= std::chrono::nanoseconds(behind);
        }
      }
    }
    const std::string_view d(buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t no = ++next_dgram_;
    ++counts_.datagrams;
    datagrams_.push_back(Datagram{std::string(d), at});
    if (d.empty()) {
      continue;
    }
    if (opts_.text) {
      decodeTextDatagram(d, no, batch, counts_);
    } else if (d.size() > kMaxDatagramFrame) {
      ++counts_.malformed;
      ++counts_.oversize;
    } else {
      const size_t before = batch.size();
      if (decodeFrame(d, Transport::kUdp, no, counts_.frames + 1, batch)) {
        ++counts_.frames;
        counts_.points += batch.size() - before;
      } else {
        ++counts_.malformed;
      }
    }
  }
  publish(batch);
  cv_.notify_all();
}

void TestAggregator::loop() {
  std::vector<pollfd> pfds;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(ctl_mu_);
      if (quit_) {
        return;
      }
      if (ctl_pending_) {
        ctl_result_ = ctl_fn_();
        ctl_pending_ = false;
        ctl_fn_ = nullptr;
        ctl_cv_.notify_all();
      }
    }
    pfds.clear();
    pfds.push_back({wake_fd_, POLLIN, 0});
    const bool poll_listener = listen_fd_ >= 0 && stuck_ != Stuck::kNeverAccept;
    const bool poll_conns = stuck_ != Stuck::kNeverRead;
    if (udp_fd_ >= 0) {
      pfds.push_back({udp_fd_, POLLIN, 0});
    }
    const size_t listener_at = pfds.size();
    if (poll_listener) {
      pfds.push_back({listen_fd_, POLLIN, 0});
    }
    const size_t conns_at = pfds.size();
    if (poll_conns) {
      for (const Conn& c : conns_) {
        pfds.push_back({c.fd, POLLIN, 0});
      }
    }
    if (poll(pfds.data(), pfds.size(), -1) < 0) {
      continue;  // EINTR
    }
    if (pfds[0].revents != 0) {
      uint64_t v;
      (void)!read(wake_fd_, &v, sizeof(v));
    }
    if (udp_fd_ >= 0 && pfds[1].revents != 0) {
      readUdp();
    }
    if (poll_conns) {
      // Back to front, so ending a connection does not move the ones still to read.
      for (size_t k = conns_.size(); k-- > 0;) {
        if (conns_at + k < pfds.size() && pfds[conns_at + k].revents != 0) {
          readConnection(k);
        }
      }
    }
    if (poll_listener && pfds[listener_at].revents != 0) {
      while (true) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          break;
        }
        Conn c;
        c.fd = fd;
        {
          std::lock_guard<std::mutex> lock(mu_);
          c.dec.source = ++next_conn_;
          ++counts_.connections;
        }
        conns_.push_back(std::move(c));
        cv_.notify_all();
      }
    }
  }
}

}  // namespace bm::testagg
