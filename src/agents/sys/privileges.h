// Whether the agent's own process may capture packets, and the running kernel's release text.
// Plain functions without shared state; any thread. Nothing here logs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/base/result.h"

namespace bm::sys {

// Privilege modes: 0 always privileged; 1 effective user id 0; 2 effective user id 0 or the
// raw-network capability (CAP_NET_RAW, number 13) in the effective set. Start-up uses mode 2.
inline constexpr uint8_t kPrivilegeNone = 0;
inline constexpr uint8_t kPrivilegeRoot = 1;
inline constexpr uint8_t kPrivilegeRootOrNetRaw = 2;

// Answers by the mode for this process, reading /proc/<pid>/status for mode 2. Every failure
// answers false.
bool CurrentProcessHasPrivileges(uint8_t mode);

// The same rule for the effective user id and status file given.
bool hasPrivileges(uint8_t mode, uid_t euid, const std::string& status_path);

// The kernel release text of /proc/sys/kernel/osrelease (or `path`) up to its first line feed.
Result<std::string> GetOsRelease();
Result<std::string> GetOsRelease(const std::string& path);

}  // namespace bm::sys
