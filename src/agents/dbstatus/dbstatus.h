// When the metrics task last sent a sample. The host byte totals are reported only while
// query metrics flow, that is, for 15 s after the last checkpoint.
#pragma once

#include <mutex>
#include <optional>

#include "core/base/mutex.h"
#include "core/base/time.h"

namespace bm::dbstatus {

class Status {
 public:
  explicit Status(const Clock& clock = systemClock()) : clock_(&clock) {}

  // Records now as the last checkpoint.
  void SetCheckPoint();
  // Whether less than 15 s (with fractions) passed since the last checkpoint; never before the
  // first one.
  bool IsAlive() const;

 private:
  const Clock* clock_;
  mutable bm::Mutex mu_;
  std::optional<SteadyTime> last_;
};

// The process-wide instance: the metrics task writes it, the packet counter reads it.
Status& Global();

}  // namespace bm::dbstatus
