#include "agents/queryagent/filter/eligible/eligible.h"

#include <string_view>

namespace bm::queryagent::filter::eligible {

Result EligibleFilter::Check(bm::Time, const Event& e, Result r) {
  std::string_view action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) {
    return r | kDrop;
  }
  if (e.TextIsEmpty()) {
    r = r | kUnimportantMarker;
  }
  for (const auto& tag : e.Tags()) {
    if (tag.Name == "bmopts" && tag.Value == "sampleexplain") {
      return r | kDrop;
    }
  }
  return r;
}

}  // namespace bm::queryagent::filter::eligible
