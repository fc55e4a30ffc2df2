#include "config/procargs.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "core/base/process.h"

namespace bm::config {

namespace {

std::string readCmdline() {
  std::string data;
  auto opened = openCloexec("/proc/self/cmdline", O_RDONLY);
  if (!opened) {
    return data;
  }
  UniqueFd fd = std::move(*opened);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

ProcessArgs ProcessArgs::load() {
  ProcessArgs pa;
  std::string data = readCmdline();
  // Split at NUL; the first entry is the program path.
  std::vector<size_t> starts;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) {
      end = data.size();
    }
    starts.push_back(pos);
    pa.args_.emplace_back(data, pos, end - pos);
    pos = end + 1;
  }
  if (!pa.args_.empty()) {
    pa.args_.erase(pa.args_.begin());
  }
  const char* base = program_invocation_name;
  if (base != nullptr && !data.empty() && std::memcmp(base, data.data(), data.size()) == 0) {
    for (size_t i = 1; i < starts.size(); ++i) {
      pa.memory_.push_back(const_cast<char*>(base) + starts[i]);  // NOLINT: the argument area
    }
  }
  return pa;
}

bool ProcessArgs::overwrite(size_t index, size_t offset, size_t length) const {
  if (index >= memory_.size() || offset + length > args_[index].size() || length == 0) {
    return false;
  }
  char* p = memory_[index] + offset;
  if (std::memcmp(p, args_[index].data() + offset, length) != 0) {
    return false;
  }
  std::memset(p, 'x', length);
  return true;
}

}  // namespace bm::config
