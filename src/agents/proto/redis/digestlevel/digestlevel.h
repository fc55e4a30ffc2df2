// The Redis digest-level controller: level 0 is the aggressive digest (flags word 1), level 1 the
// command-only digest (flags word 4). The sample and digest counter raises it once when the rate
// of new digests stays too high; nothing lowers it again but Reset, which the agent never calls.
//
// Both operations serialise on the controller's lock and store the flags word atomically; any
// thread may call them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/base/mutex.h"
#include "core/digest/redis/flags.h"

namespace bm::proto::redis::digestlevel {

class Level {
 public:
  explicit Level(std::atomic<uint32_t>& flags = digest::redis::DigestFlags) : flags_(flags) {}

  // At level 0: level 1, flags word 4 (cmdonly), true. At level 1: nothing, false.
  bool Increase();
  // Level 0 and flags word 1 (aggressive).
  void Reset();
  int value() const;

 private:
  static constexpr uint32_t kFlagsByLevel[2] = {digest::redis::kAggressive,
                                                digest::redis::kCmdOnly};

  std::atomic<uint32_t>& flags_;
  mutable bm::Mutex mu_;
  int level_ = 0;
};

// The process-wide controller, over digest::redis::DigestFlags.
Level& instance();

// Increase and Reset of the process-wide controller.
bool Increase();
void Reset();

}  // namespace bm::proto::redis::digestlevel
