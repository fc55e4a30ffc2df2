// Makes every event of the queries named by `debug-queries` an important sample.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_set>

#include "agents/queryagent/filter/filter.h"

namespace bm::queryagent::filter::debug_queries {

class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}

  Result Check(bm::Time now, const Event& e, Result r) override;

  const std::unordered_set<uint64_t>& ids() const { return ids_; }

 private:
  std::unordered_set<uint64_t> ids_;
};

// A filter for every identifier that is not 0 and maps to true; a dummy when there is none.
FilterPtr New(const std::map<uint64_t, bool>& queries);

}  // namespace bm::queryagent::filter::debug_queries
