// Go's error texts for system calls: the lower-case errno texts of Go's syscall package
// ("no such file or directory"), and the forms of *os.PathError ("open /x: permission denied")
// and *os.SyscallError ("socket: too many open files"). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace bm::text {

// Go's syscall.Errno(err).Error(): its own table, "errno N" for a number it does not know.
std::string ErrnoText(int err);

// "op path: text", as Go's *os.PathError.
std::string PathError(std::string_view op, std::string_view path, int err);

// "op: text", as Go's *os.SyscallError.
std::string SyscallError(std::string_view op, int err);

}  // namespace bm::text
