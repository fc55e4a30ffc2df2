#include "agents/bm-dump/client/client.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/text/errno.h"
#include "core/text/quote.h"

namespace bm::bm_dump::client {

std::string PermissionText(unsigned mode) {
  constexpr std::string_view kRights = "rwxrwxrwx";
  std::string out(9, '-');
  for (int i = 0; i < 9; ++i) {
    if ((mode & (0400u >> i)) != 0) {
      out[static_cast<size_t>(i)] = kRights[static_cast<size_t>(i)];
    }
  }
  return out;
}

Result<CheckedExecutable> CheckExePermissions(const std::string& path) {
  auto statError = [&](int err) {
    return Err(fmt::format("Could not stat() file {}: {}", text::Q(path),
                           text::PathError("stat", path, err)));
  };
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return statError(errno);
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) {
    return statError(errno);
  }
  std::string perms = PermissionText(st.st_mode);
  const std::string_view allowed = kMaxHelperPermissions;
  for (size_t i = 0; i < perms.size(); ++i) {
    if (allowed[i] == '-' && perms[i] != '-') {
      return Err(fmt::format("File permissions for {} are {} and that's more permissive than {}",
                             text::Q(path), text::Q(perms), text::Q(allowed)));
    }
  }
  return CheckedExecutable(path, std::move(owned));
}

}  // namespace bm::bm_dump::client
