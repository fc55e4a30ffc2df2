// Drops every event that no earlier filter chose as a sample. No state.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace bm::queryagent::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(bm::Time now, const Event& e, Result r) override;
};

}  // namespace bm::queryagent::filter::drop_unsampled
