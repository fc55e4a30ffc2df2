#include "core/base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bm {

void blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void exitNow(int code) { ::_exit(code); }

std::string errnoText(int err) {
  // glibc's messages begin with an upper-case letter; Go's table is all lower case.
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof(buf));
  std::string out = text != nullptr ? text : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

Result<UniqueFd> openCloexec(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Err("open " + path + ": " + errnoText(errno));
  }
  return UniqueFd(fd);
}

Result<UniqueFd> socketCloexec(int domain, int type, int protocol) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    return Err("socket: " + errnoText(errno));
  }
  return UniqueFd(fd);
}

Result<Pipe> pipeCloexec() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Err("pipe: " + errnoText(errno));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> acceptCloexec(int listen_fd) {
  int fd;
  do {
    fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Err("accept: " + errnoText(errno));
  }
  return UniqueFd(fd);
}

bool mayRunOnSeveralCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A set too large for cpu_set_t: certainly more than one.
  return ::sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) > 1;
}

bool batchOnOneCpu() {
  if (mayRunOnSeveralCpus()) {
    return false;
  }
  sched_param param{};
  param.sched_priority = 0;
  return ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param) == 0;
}

}  // namespace bm
