#include "core/os/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/process.h"

namespace bm::os {

Result<std::string> Readlink(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Err("readlink " + path + ": " + errnoText(EINVAL));
  }
  // Doubled while the target fills the buffer, so a target of any length is read whole; the kernel
  // bounds link targets, so this ends.
  std::vector<char> buf(128);
  while (true) {
    ssize_t n;
    do {
      n = ::readlink(path.c_str(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      return Err("readlink " + path + ": " + errnoText(errno));
    }
    if (static_cast<size_t>(n) < buf.size()) {
      std::string target(buf.data(), static_cast<size_t>(n));
      size_t nul = target.find('\0');
      if (nul != std::string::npos) {
        target.resize(nul);
      }
      return target;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> readFile(const std::string& path, size_t max_bytes) {
  if (path.find('\0') != std::string::npos) {
    return Err("open " + path + ": " + errnoText(EINVAL));
  }
  Result<UniqueFd> fd = openCloexec(path, O_RDONLY);
  if (!fd) {
    return Err(fd.error());
  }
  std::string out;
  char chunk[4096];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Err("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) {
      break;
    }
    out.append(chunk, std::min(static_cast<size_t>(n), max_bytes - out.size()));
  }
  return out;
}

}  // namespace bm::os
