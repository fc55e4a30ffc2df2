#include "agents/queryagent/filter/debug_queries/debug_queries.h"

namespace bm::queryagent::filter::debug_queries {

Result DebugQueriesFilter::Check(bm::Time, const Event& e, Result r) {
  return ids_.contains(e.QueryID()) ? r | kSample | kImportant : r;
}

FilterPtr New(const std::map<uint64_t, bool>& queries) {
  std::unordered_set<uint64_t> ids;
  for (const auto& [id, on] : queries) {
    if (id != 0 && on) {
      ids.insert(id);
    }
  }
  if (ids.empty()) {
    return Dummy();
  }
  return std::make_shared<DebugQueriesFilter>(std::move(ids));
}

}  // namespace bm::queryagent::filter::debug_queries
