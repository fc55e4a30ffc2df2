#include "core/text/errno.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace bm::text {
namespace {

TEST(Errno, GoTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(EAGAIN), "resource temporarily unavailable");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EREMOTEIO), "remote I/O error");
  EXPECT_EQ(ErrnoText(0), "errno 0");
  EXPECT_EQ(ErrnoText(4000), "errno 4000");
  EXPECT_EQ(ErrnoText(-1), "errno -1");
  EXPECT_EQ(PathError("open", "/x", EACCES), "open /x: permission denied");
  EXPECT_EQ(PathError("mkdir", "/etc/passwd", ENOTDIR), "mkdir /etc/passwd: not a directory");
  EXPECT_EQ(SyscallError("socket", EMFILE), "socket: too many open files");
}

}  // namespace
}  // namespace bm::text
