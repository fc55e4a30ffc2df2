#include "core/uptime/uptime.h"

#include <chrono>
#include <limits>

namespace bm::uptime {

namespace {
// Made during static initialisation, so it counts from the start of the process.
const Counter& processCounter() {
  static const Counter* counter = new Counter(systemClock());
  return *counter;
}
[[maybe_unused]] const Counter& started = processCounter();
}  // namespace

uint32_t Counter::seconds() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.steadyNow() - start_);
  if (elapsed.count() < 1) {
    return 1;
  }
  if (elapsed.count() > std::numeric_limits<uint32_t>::max()) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(elapsed.count());
}

uint32_t Seconds() { return processCounter().seconds(); }

}  // namespace bm::uptime
