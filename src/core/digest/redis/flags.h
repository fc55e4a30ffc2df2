// The shared digest flags word: the mode of every Redis digest. Stored by the start-up from option
// `digest-mode`, and by the digest-level controller when the rate of new digests stays too high;
// loaded once at the start of each Digest call, so a call keeps the mode it began with.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bm::digest::redis {

inline constexpr uint32_t kAggressive = 1;
inline constexpr uint32_t kHexTerminator = 2;
inline constexpr uint32_t kCmdOnly = 4;

// 1 (aggressive) from the start. Digest tests only kCmdOnly (which wins) and kAggressive; any
// value without kAggressive selects the word scan of the hexterminator mode.
inline std::atomic<uint32_t> DigestFlags{kAggressive};

// The words option `digest-mode` accepts, its default first.
inline constexpr std::string_view kDigestModes[] = {"default", "aggressive", "hexterminator",
                                                    "cmdonly"};

// The flags word of a `digest-mode` value; empty for any other word.
constexpr std::optional<uint32_t> digestModeFlags(std::string_view mode) {
  if (mode == "default" || mode == "aggressive") {
    return kAggressive;
  }
  if (mode == "hexterminator") {
    return kHexTerminator;
  }
  if (mode == "cmdonly") {
    return kCmdOnly;
  }
  return std::nullopt;
}

}  // namespace bm::digest::redis
