// File-system helpers with Go's os package error texts ("readlink /x: no such file or directory").
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "core/base/result.h"

namespace bm::os {

// The target of the symbolic link `path` (relative paths from the current directory), up to its
// first zero byte. The error names "readlink", the path and the system's reason.
Result<std::string> Readlink(const std::string& path);

// The whole contents of a file, read up to `max_bytes` (more is cut off). The error names "open" or
// "read", the path and the system's reason.
Result<std::string> readFile(const std::string& path, size_t max_bytes = size_t{1} << 20);

}  // namespace bm::os
