#include "agents/common/ipc_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bm::common {

namespace {

using std::chrono::steady_clock;

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

bool trustedPeer(uid_t uid) { return uid == 0 || uid == geteuid(); }

Result<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Err("getsockopt: " + errnoText(errno));
  }
  return cred.uid;
}

Result<size_t> IpcConn::read(uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buf, n, 0);
    if (got >= 0) {
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) {
      return Err("read unix " + path_ + ": " + errnoText(errno));
    }
  }
}

Status IpcConn::writeAll(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  const bool record = !bytes.empty();
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Err("write unix " + path_ + ": write: " + errnoText(errno));
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      return Err("write unix " + path_ + ": i/o timeout");
    }
    // Woken by room in the buffer, by the deadline, or by a shutdown from another thread.
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
      return Err("write unix " + path_ + ": poll: " + errnoText(errno));
    }
  }
  if (record) {
    noteRecord();
  }
  return Ok();
}

void IpcConn::close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel)) {
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
}

DialResult dialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  DialResult r;
  const std::string what = "dial unix " + path + ": ";
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) {
    r.error = Error(what + "connect: invalid argument (socket path longer than " +
                    std::to_string(sizeof(addr.sun_path) - 1) + " bytes)");
    return r;
  }
  Result<UniqueFd> fd = socketCloexec(AF_UNIX, SOCK_STREAM, 0);
  if (!fd) {
    r.error = Error(what + "socket: " + fd.error().text());
    return r;
  }
  // A blocking connect waits while the listener's backlog is full; the send time-out bounds it.
  timeval tv = toTimeval(timeout);
  if (setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    r.error = Error(what + "setsockopt: " + errnoText(errno));
    return r;
  }
  int rc = 0;
  do {
    rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    r.error =
        Error(what + "connect: " +
              (err == EAGAIN || err == EINPROGRESS ? std::string("i/o timeout") : errnoText(err)));
    return r;
  }
  Result<uid_t> uid = peerUid(fd->get());
  if (!uid) {
    r.error = Error(what + uid.error().text());
    return r;
  }
  if (!trustedPeer(*uid)) {
    r.refused = true;
    r.error = Error("refusing metrics agent socket " + path + ": peer uid " + std::to_string(*uid) +
                    " is neither root nor uid " + std::to_string(geteuid()));
    ::shutdown(fd->get(), SHUT_RDWR);
    return r;
  }
  r.conn = std::make_shared<IpcConn>(std::move(*fd), path, *uid);
  return r;
}

Result<std::shared_ptr<IpcListener>> IpcListener::listen(const std::string& path) {
  const std::string what = "listen unix " + path + ": ";
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) {
    return Err(what + "bind: invalid argument");
  }
  Result<UniqueFd> fd = socketCloexec(AF_UNIX, SOCK_STREAM, 0);
  if (!fd) {
    return Err(what + "socket: " + fd.error().text());
  }
  // The socket file is made with the socket's own mode (less the umask): owner only from the
  // moment it exists, not from a chmod after the bind, which would leave a moment when others may
  // connect.
  (void)::fchmod(fd->get(), 0700);
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Err(what + "bind: " + errnoText(errno));
  }
  if (::listen(fd->get(), SOMAXCONN) != 0) {
    return Err(what + "listen: " + errnoText(errno));
  }
  return std::make_shared<IpcListener>(std::move(*fd), path);
}

Result<IpcConnPtr> IpcListener::accept() {
  for (;;) {
    if (closed()) {
      return Err("accept unix " + path_ + ": use of closed network connection");
    }
    Result<UniqueFd> fd = acceptCloexec(fd_.get());
    if (!fd) {
      if (closed()) {
        return Err("accept unix " + path_ + ": use of closed network connection");
      }
      return Err("accept unix " + path_ + ": " + fd.error().text());
    }
    Result<uid_t> uid = peerUid(fd->get());
    if (!uid) {
      return Err("accept unix " + path_ + ": " + uid.error().text());
    }
    return std::make_shared<IpcConn>(std::move(*fd), path_, *uid);
  }
}

void IpcListener::close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel)) {
    // A blocked accept returns (EINVAL) once its listening socket is shut down.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
}

}  // namespace bm::common
