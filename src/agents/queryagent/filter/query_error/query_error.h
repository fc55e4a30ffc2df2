// Makes events with an error or warnings important samples. The decoder's "malformed query"
// event is an important sample when it carries text and dropped when it has none. No state.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace bm::queryagent::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  Result Check(bm::Time now, const Event& e, Result r) override;
};

}  // namespace bm::queryagent::filter::query_error
