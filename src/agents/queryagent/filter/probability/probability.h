// Spreads samples over time per query: a query last seen `gap` seconds ago is sampled with
// probability min(1, gap / interval) (a query never seen always qualifies), and at most five
// events per wall-clock second get a sample from this filter. Remembers each query's last second
// in a last-seen sketch.
//
// The draw comes from an injectable source of uniform doubles in [0, 1); by default a small
// generator of the filter's own, seeded once from the system's random source. The draw happens
// only when the filter may sample, never on its early answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agents/queryagent/filter/filter.h"
#include "core/base/result.h"
#include "core/stats/sketch/lastseen32/sketch.h"

namespace bm::queryagent::filter::probability {

// Uniform doubles in [0, 1).
using Draw = std::function<double()>;

class ProbabilityFilter final : public Filter {
 public:
  ProbabilityFilter(double sampleInterval, stats::sketch::lastseen32::Sketch sketch, Draw draw);

  Result Check(bm::Time now, const Event& e, Result r) override;

  double sampleInterval() const { return sample_interval_; }
  const stats::sketch::lastseen32::Sketch& sketch() const { return sketch_; }

 private:
  double draw();

  double sample_interval_;
  stats::sketch::lastseen32::Sketch sketch_;
  uint32_t rate_limit_time_ = 0;
  uint32_t rate_limit_remaining_ = 0;
  Draw draw_;           // empty: rng_state_
  uint64_t rng_state_;  // splitmix64
  // The last lookup's query and answer, good until the sketch next changes: events come in runs
  // of one query (a pipeline), and a run then costs one lookup.
  bool memo_valid_ = false;
  uint64_t memo_id_ = 0;
  uint32_t memo_last_ = 0;
};

// A filter with a sketch for `slots` queries (the sketch's error for a size it refuses); an empty
// draw uses the built-in generator.
bm::Result<std::shared_ptr<ProbabilityFilter>> New(double sampleInterval, int64_t slots,
                                                   Draw draw = {});

}  // namespace bm::queryagent::filter::probability
