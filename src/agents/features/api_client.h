// What the feature-state reporter needs of the hosted-API client: one call that publishes the
// feature states of an agent. AgentsService of src/api-client implements it; tests record calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api-client/records.h"

namespace bm::features {

class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::CallResult PublishFeatures(
      uint64_t host, const std::string& agent,
      const std::vector<api_client::AgentFeature>& features) = 0;
};

}  // namespace bm::features
