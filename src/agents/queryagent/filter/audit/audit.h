// Forces audit samples of the queries whose text matches `query-audit-pattern`: once a query's
// text has matched, its identifier is remembered (the set only grows, one entry per distinct
// matching query) and every later event of it is an audit sample, at most one a second (a second
// event within the same second is Important, audit and RateLimited instead).
//
// Reads the text of every event whose query is not yet audited: O(text) per event.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "agents/queryagent/filter/filter.h"
#include "core/base/result.h"
#include "core/regex/regex.h"
#include "core/stats/sketch/lastseen32/sketch.h"

namespace bm::queryagent::filter::audit {

class AuditFilter final : public Filter {
 public:
  AuditFilter(regex::Regexp pattern, stats::sketch::lastseen32::Sketch sampled)
      : sampled_(std::move(sampled)), pattern_(std::move(pattern)) {}

  Result Check(bm::Time now, const Event& e, Result r) override;

  size_t auditedCount() const { return audited_.size(); }

 private:
  stats::sketch::lastseen32::Sketch sampled_;
  std::unordered_set<uint64_t> audited_;
  regex::Regexp pattern_;
};

// Compiles the pattern ("Invalid audit pattern: " and the compiler's message when it fails);
// the sketch holds 128 queries.
bm::Result<FilterPtr> New(std::string_view pattern);

}  // namespace bm::queryagent::filter::audit
