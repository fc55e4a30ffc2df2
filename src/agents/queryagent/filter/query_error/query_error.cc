#include "agents/queryagent/filter/query_error/query_error.h"

#include "core/ident/ident.h"

namespace bm::queryagent::filter::query_error {
namespace {

const uint64_t kMalformedQueryID = ident::IDFromString("malformed query");

}  // namespace

ErrorFilter::ErrorFilter() : malformed_(kMalformedQueryID) {}

}  // namespace bm::queryagent::filter::query_error
