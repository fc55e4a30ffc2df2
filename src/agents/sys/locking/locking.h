// The single-instance lock: an exclusive advisory lock on "<program>_<host id>" in the lock
// directory, held until the process ends. The lock, not the file, marks a running agent: a file
// left behind by an agent that has ended does not stop the next one.
//
// Called on the main flow during start-up. The lock file's descriptor is kept for the life of the
// process and never closed; it is opened close-on-exec, so a child (the capture helper) never
// inherits the lock.
#pragma once

#include <string>

#include "core/base/result.h"

namespace bm::sys::locking {

// Creates `dir` and its missing parents (mode 0755), opens the cleaned join of `dir` and `name`
// read-only, creating it with mode 0400 and refusing a symbolic link at that name, and takes the
// lock without waiting. A directory that cannot be created ends the process with the fatal line
// "error creating locking directory (<dir>): <error>" (exit code 1). The open's error ("open
// <path>: permission denied") or the lock's ("resource temporarily unavailable") is answered.
Status LockProcess(const std::string& dir, const std::string& name);

// Takes an exclusive lock on the whole open file `fd` without waiting; the lock call's error.
Status LockFile_NoBlock(int fd);

// Go's os.MkdirAll: `path` and its missing parents with mode `perm`; an existing directory is fine,
// an existing non-directory fails ("mkdir /etc/passwd: not a directory").
Status MkdirAll(const std::string& path, unsigned perm);

}  // namespace bm::sys::locking
