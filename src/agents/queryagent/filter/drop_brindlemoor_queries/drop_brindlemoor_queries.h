// Drops the agents' own explain queries: any text containing "sampleexplain". Reads the text
// (O(text)); in the task's chain it runs only on events already chosen as samples. No state.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace bm::queryagent::filter::drop_brindlemoor_queries {

class DropBrindlemoorQueriesFilter final : public Filter {
 public:
  Result Check(bm::Time now, const Event& e, Result r) override;
};

}  // namespace bm::queryagent::filter::drop_brindlemoor_queries
