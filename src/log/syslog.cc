#include "log/syslog.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace bm::log {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

Result<UniqueFd> connectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Err("path too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto fd = socketCloexec(AF_UNIX, type, 0);
  if (!fd) {
    return fd;
  }
  int rc;
  do {
    rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Err(errnoText(errno));
  }
  return fd;
}

}  // namespace

SyslogWriter::SyslogWriter(int priority, std::string tag, std::string socket_path,
                           const Clock& clock)
    : priority_(priority),
      tag_(std::move(tag)),
      socket_path_(std::move(socket_path)),
      clock_(clock) {}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::dial(int priority, std::string tag,
                                                         std::string socket_path,
                                                         const Clock& clock) {
  std::unique_ptr<SyslogWriter> w(
      new SyslogWriter(priority, std::move(tag), std::move(socket_path), clock));
  if (auto s = w->connect(); !s) {
    return Err(s.error());
  }
  return w;
}

Status SyslogWriter::connect() {
  fd_.reset();
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    if (auto fd = connectUnix(socket_path_, type)) {
      fd_ = std::move(*fd);
      return Ok();
    }
  }
  return Err("Unix syslog delivery error");
}

std::string SyslogWriter::frame(int priority, std::string_view tag, Time t, int pid,
                                std::string_view msg) {
  time_t secs = static_cast<time_t>(t.unixSeconds());
  tm local{};
  ::localtime_r(&secs, &local);
  std::string out =
      fmt::format("<{}>{} {:>2} {:02}:{:02}:{:02} {}[{}]: {}", priority, kMonths[local.tm_mon],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tag, pid, msg);
  if (msg.empty() || msg.back() != '\n') {
    out += '\n';
  }
  return out;
}

bool SyslogWriter::send(std::string_view data) {
  if (!fd_.valid()) {
    return false;
  }
  while (true) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0 && static_cast<size_t>(n) == data.size()) {
      return true;
    }
    if (n >= 0) {
      // Only a stream socket writes part of a message.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

Status SyslogWriter::write(std::string_view msg) {
  std::string data = frame(priority_, tag_, clock_.now(), ::getpid(), msg);
  std::lock_guard lock(mu_);
  if (send(data)) {
    return Ok();
  }
  if (auto s = connect(); !s) {
    return s;
  }
  if (send(data)) {
    return Ok();
  }
  return Err("write " + socket_path_ + ": " + errnoText(errno));
}

}  // namespace bm::log
