// The sample-selection task's chain, in its fixed order: eligibility, long-running,
// probability, error, limit, the extra filters of the start-up, drop-unsampled,
// drop-own-queries, pattern. The task builds it when it starts; a restart builds a new chain with
// empty filter state, while the extra and pattern filters stay the same shared objects.
//
// extraSampleFilters and patternSampleFilter are filled by the start-up on the main flow before
// the task starts and read by the builder afterwards without locks; never destroyed.
#pragma once

#include <cstdint>
#include <vector>

#include "agents/queryagent/filter/filter.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "core/base/result.h"

namespace bm::queryagent::filter::sample_chain {

// The audit filter of `query-audit-pattern`, the audit-first filter and the debug-queries filter,
// in that order, as the start-up makes them (dummies and null entries allowed).
std::vector<FilterPtr>& extraSampleFilters();

// A dummy, or the pattern filter of `query-whitelist-pattern` and `query-blacklist-pattern`.
FilterPtr& patternSampleFilter();

struct Options {
  double sample_min_family_time = 1.0;  // seconds; no long-running filter unless above 0
  double sample_interval = 360.0;       // seconds; no probability filter below 1
  int64_t max_sample_slots = 7500;      // no probability filter unless above 0
  int64_t sample_rate_limit = 120;      // no limit filter below 1
};

// The chain from the options and the process-wide extra and pattern filters; the sketch's error
// when a size is refused. `draw` feeds the probability filter (empty: its own generator).
bm::Result<FilterChain> NewSampleChain(const Options& o, probability::Draw draw = {});

}  // namespace bm::queryagent::filter::sample_chain
