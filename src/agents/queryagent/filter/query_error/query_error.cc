#include "agents/queryagent/filter/query_error/query_error.h"

#include "core/ident/ident.h"

namespace bm::queryagent::filter::query_error {
namespace {

const uint64_t kMalformedQueryID = ident::IDFromString("malformed query");

}  // namespace

Result ErrorFilter::Check(bm::Time, const Event& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) {
    return r | kSample | kImportant;
  }
  if (e.QueryID() == kMalformedQueryID) {
    return e.TextIsEmpty() ? r | kDrop : r | kSample | kImportant;
  }
  return r;
}

}  // namespace bm::queryagent::filter::query_error
