#include "agents/queryagent/filter/sample_chain/sample_chain.h"

#include <memory>
#include <span>
#include <typeinfo>

#include "agents/queryagent/filter/drop_brindlemoor_queries/drop_brindlemoor_queries.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/query_error/query_error.h"

namespace bm::queryagent::filter::sample_chain {

namespace {

// Every event of the capture passes this chain. The plan knows the chain's fixed front (the
// filters of these kinds, in the builder's order) and calls those directly and inline; the rest,
// and any front filter of another kind, through its virtual call.
class SamplePlan final : public ChainPlan {
 public:
  explicit SamplePlan(std::span<const FilterPtr> filters)
      : filters_(filters.begin(), filters.end()) {
    size_t i = 0;
    auto take = [&]<class F>(F*& slot) {
      if (i == filters_.size()) {
        return;
      }
      const Filter& ref = *filters_[i];
      if (typeid(ref) == typeid(F)) {
        slot = static_cast<F*>(filters_[i].get());
        ++i;
      }
    };
    take(eligible_);
    take(long_running_);
    take(probability_);
    take(error_);
    take(limit_);
    rest_ = i;
    // The front must be whole: a chain that starts otherwise runs through the loop.
    if (eligible_ == nullptr || error_ == nullptr) {
      rest_ = 0;
      eligible_ = nullptr;
      long_running_ = nullptr;
      probability_ = nullptr;
      error_ = nullptr;
      limit_ = nullptr;
    }
  }

  // Of the front, only the eligibility and error filters ever answer Drop, so the loop's test
  // after each filter is needed after those two only.
  Result Check(bm::Time now, const Event& e) const override {
    Result r;
    if (eligible_ != nullptr) {
      r = eligible_->check(now, e, r);
      if (r.Drop()) {
        return r;
      }
      if (long_running_ != nullptr) {
        r = long_running_->check(now, e, r);
      }
      if (probability_ != nullptr) {
        r = probability_->ProbabilityFilter::Check(now, e, r);
      }
      r = error_->check(now, e, r);
      if (r.Drop()) {
        return r;
      }
      if (limit_ != nullptr) {
        r = limit_->check(now, e, r);
      }
    }
    for (size_t i = rest_; i < filters_.size(); ++i) {
      Filter* f = filters_[i].get();
      const Filter& ref = *f;
      // The drop of unsampled events, next to last, ends nearly every event's check.
      if (typeid(ref) == typeid(drop_unsampled::DropUnsampledFilter)) {
        r = drop_unsampled::DropUnsampledFilter::check(now, e, r);
      } else {
        r = f->Check(now, e, r);
      }
      if (r.Drop()) {
        break;
      }
    }
    return r;
  }

 private:
  std::vector<FilterPtr> filters_;
  eligible::EligibleFilter* eligible_ = nullptr;
  long_running::LongRunningFilter* long_running_ = nullptr;
  probability::ProbabilityFilter* probability_ = nullptr;
  query_error::ErrorFilter* error_ = nullptr;
  limit::LimitFilter* limit_ = nullptr;
  size_t rest_ = 0;
};

}  // namespace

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
  const FilterChain chain = NewFilterChain(std::move(filters));
  return chain.withPlan(std::make_shared<const SamplePlan>(chain.filters()));
}

}  // namespace bm::queryagent::filter::sample_chain
