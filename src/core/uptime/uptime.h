// Whole seconds since the process started, at least 1, as an unsigned 32-bit count. Computed from
// the monotonic clock when asked, so no task keeps it. Any thread.
#pragma once

#include <cstdint>

#include "core/base/time.h"

namespace bm::uptime {

// Seconds counted on `clock` from the moment the counter was made.
class Counter {
 public:
  explicit Counter(const Clock& clock) : clock_(clock), start_(clock.steadyNow()) {}
  // max(1, whole seconds elapsed), the top of the range once that is passed.
  uint32_t seconds() const;

 private:
  const Clock& clock_;
  SteadyTime start_;
};

// The process's uptime; its counter starts with the process.
uint32_t Seconds();

}  // namespace bm::uptime
