// Makes the first event of each (query, user) pair in an hour an audit sample: the pair's key is
// the identifier of the query identifier's eight bytes (most significant first) followed by the
// user's bytes, remembered with its last second in a last-seen sketch; every event refreshes it.
// One MD5 of 8 + len(user) bytes per event.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agents/queryagent/filter/filter.h"
#include "core/base/result.h"
#include "core/stats/sketch/lastseen32/sketch.h"

namespace bm::queryagent::filter::audit_first {

class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(stats::sketch::lastseen32::Sketch sketch) : sketch_(std::move(sketch)) {}

  Result Check(bm::Time now, const Event& e, Result r) override;

 private:
  stats::sketch::lastseen32::Sketch sketch_;
  std::vector<uint8_t> key_;  // reused
};

// A filter with a sketch for `slots` pairs (`max-sample-slots`; the sketch's error for a size it
// refuses).
bm::Result<std::shared_ptr<AuditFirst>> New(int64_t slots);

}  // namespace bm::queryagent::filter::audit_first
