#include "agents/queryagent/filter/drop_brindlemoor_queries/drop_brindlemoor_queries.h"

#include <string_view>

namespace bm::queryagent::filter::drop_brindlemoor_queries {

Result DropBrindlemoorQueriesFilter::Check(bm::Time, const Event& e, Result r) {
  if (e.Text().find("sampleexplain") != std::string_view::npos) {
    return r | kDrop;
  }
  return r;
}

}  // namespace bm::queryagent::filter::drop_brindlemoor_queries
