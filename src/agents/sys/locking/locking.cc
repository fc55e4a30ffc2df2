#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "core/base/mutex.h"
#include "core/text/errno.h"
#include "core/text/path.h"
#include "log/log.h"

namespace bm::sys::locking {

namespace {

// Every lock file opened in this process, never closed: closing one would release its lock.
void keepOpen(int fd) {
  static bm::Mutex* mu = new bm::Mutex();
  static std::vector<int>* held = new std::vector<int>();
  std::lock_guard lock(*mu);
  held->push_back(fd);
}

}  // namespace

Status MkdirAll(const std::string& path, unsigned perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Ok();
    }
    return Err(text::PathError("mkdir", path, ENOTDIR));
  }
  // Make the parent first: skip trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') {
    --i;
  }
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') {
    --j;
  }
  if (j > 1) {
    if (Status parent = MkdirAll(path.substr(0, j - 1), perm); !parent) {
      return parent;
    }
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // Made by someone else meanwhile is as good as made here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Ok();
    }
    return Err(text::PathError("mkdir", path, err));
  }
  return Ok();
}

Status LockFile_NoBlock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Err(text::ErrnoText(errno));
  }
  return Ok();
}

Status LockProcess(const std::string& dir, const std::string& name) {
  if (Status made = MkdirAll(dir, 0755); !made) {
    log::Fatalf("error creating locking directory ({}): {}", dir, made.error());
  }
  std::string path = text::Join({dir, name});
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Err(text::PathError("open", path, errno));
  }
  keepOpen(fd);
  return LockFile_NoBlock(fd);
}

}  // namespace bm::sys::locking
