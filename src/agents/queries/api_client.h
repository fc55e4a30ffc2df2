// What the digest queue needs of the hosted-API client: one call that sends a batch of query
// records. QueriesService of src/api-client implements it; tests record calls.
#pragma once

#include <vector>

#include "api-client/records.h"

namespace bm::queries {

class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::CallResult BulkCreate(const std::vector<api_client::Query>& queries) = 0;
};

}  // namespace bm::queries
