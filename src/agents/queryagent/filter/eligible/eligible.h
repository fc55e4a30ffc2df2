// Drops what can never be sampled: actions other than "query" and "execute", cursor operations,
// and events tagged bmopts=sampleexplain; marks events without text as unimportant. No state.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace bm::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(bm::Time now, const Event& e, Result r) override;
};

}  // namespace bm::queryagent::filter::eligible
