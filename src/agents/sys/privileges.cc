#include "agents/sys/privileges.h"

#include <unistd.h>

#include <optional>
#include <string_view>

#include "core/os/os.h"
#include "core/text/ascii.h"

namespace bm::sys {
namespace {

// The raw-network bit of a "CapEff:" value: nothing when the value does not decode as hexadecimal
// bytes (odd length, a non-hexadecimal character), else whether bit 13 is set, read as bit 0x20 of
// the second-last byte.
std::optional<bool> netRawBit(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  for (char c : hex) {
    if (!text::isHexDigitAscii(c)) {
      return std::nullopt;
    }
  }
  size_t bytes = hex.size() / 2;
  if (bytes < 2) {
    return false;
  }
  size_t at = (bytes - 2) * 2;
  int second_last = text::hexDigitValue(hex[at]) << 4 | text::hexDigitValue(hex[at + 1]);
  return (second_last & 0x20) != 0;
}

bool statusHasNetRaw(std::string_view status) {
  constexpr std::string_view kKey = "CapEff:";
  // Only lines ended by a line feed count.
  for (size_t nl = status.find('\n'); nl != std::string_view::npos; nl = status.find('\n')) {
    std::string_view line = status.substr(0, nl);
    status.remove_prefix(nl + 1);
    if (line.substr(0, kKey.size()) != kKey) {
      continue;
    }
    std::optional<bool> bit = netRawBit(text::TrimSpace(line.substr(kKey.size())));
    if (bit) {
      return *bit;
    }
  }
  return false;
}

}  // namespace

bool hasPrivileges(uint8_t mode, uid_t euid, const std::string& status_path) {
  if (mode == kPrivilegeNone || euid == 0) {
    return true;
  }
  if (mode != kPrivilegeRootOrNetRaw) {
    return false;
  }
  Result<std::string> status = os::readFile(status_path);
  return status && statusHasNetRaw(*status);
}

bool CurrentProcessHasPrivileges(uint8_t mode) {
  if (mode == kPrivilegeNone) {
    return true;
  }
  return hasPrivileges(mode, geteuid(), "/proc/" + std::to_string(getpid()) + "/status");
}

Result<std::string> GetOsRelease() { return GetOsRelease("/proc/sys/kernel/osrelease"); }

Result<std::string> GetOsRelease(const std::string& path) {
  Result<std::string> text = os::readFile(path, 4096);
  if (!text) {
    return Err(text.error());
  }
  size_t nl = text->find('\n');
  if (nl != std::string::npos) {
    text->resize(nl);
  }
  return text;
}

}  // namespace bm::sys
