#include "agents/queryagent/filter/sample_chain/sample_chain.h"

#include <memory>

#include "agents/queryagent/filter/drop_brindlemoor_queries/drop_brindlemoor_queries.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/query_error/query_error.h"

namespace bm::queryagent::filter::sample_chain {

std::vector<FilterPtr>& extraSampleFilters() {
  static auto* filters = new std::vector<FilterPtr>();
  return *filters;
}

FilterPtr& patternSampleFilter() {
  static auto* filter = new FilterPtr(Dummy());
  return *filter;
}

bm::Result<FilterChain> NewSampleChain(const Options& o, probability::Draw draw) {
  std::vector<FilterPtr> filters;
  filters.push_back(std::make_shared<eligible::EligibleFilter>());
  if (o.sample_min_family_time > 0) {
    filters.push_back(std::make_shared<long_running::LongRunningFilter>(o.sample_min_family_time));
  }
  if (o.sample_interval >= 1 && o.max_sample_slots > 0) {
    auto p = probability::New(o.sample_interval, o.max_sample_slots, std::move(draw));
    if (!p) {
      return Err(p.error());
    }
    filters.push_back(std::move(*p));
  }
  filters.push_back(std::make_shared<query_error::ErrorFilter>());
  auto lim = limit::New(o.sample_rate_limit);
  if (!lim) {
    return Err(lim.error());
  }
  filters.push_back(std::move(*lim));
  for (const FilterPtr& f : extraSampleFilters()) {
    filters.push_back(f);
  }
  filters.push_back(std::make_shared<drop_unsampled::DropUnsampledFilter>());
  filters.push_back(std::make_shared<drop_brindlemoor_queries::DropBrindlemoorQueriesFilter>());
  filters.push_back(patternSampleFilter());
  return NewFilterChain(std::move(filters));
}

}  // namespace bm::queryagent::filter::sample_chain
