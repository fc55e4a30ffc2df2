// The records that travel to the hosted API, each with the JSON writing of its keys in field
// order (omitted-when-empty keys left out, 64-bit ids as decimal texts, timestamps as Ts seconds).
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/base/result.h"
#include "core/ts/ts.h"
#include "xnet/http/http.h"

namespace bm::api_client {

struct ApiResponse {
  std::string Status;  // "404 Not Found"
  int StatusCode = 0;
  xnet::http::Headers Header;
};

// What one call gives: the answer when one came, and the error.
struct CallResult {
  std::optional<ApiResponse> response;
  Status status;
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  ts::Ts Ts = 0;
};

struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  ts::Ts Started = 0;
  std::string Sha;
  ts::Ts Ts = 0;
  std::optional<std::vector<AgentTaskStatus>> Tasks;  // unset: null
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;
  ts::Ts Ts = 0;
};

struct ConfigElem {
  std::optional<std::string> Value;
  std::string Source;
  bool Sensitive = false;
};
using ConfigElems = std::map<std::string, ConfigElem>;

struct Event {
  ts::Ts Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;
  std::string Message;
  std::string Meta;
  std::string Action;
  uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;
};

struct Query {
  uint64_t Id = 0;
  ts::Ts Created = 0;
  std::string Type;
  std::string Digest;
  std::optional<std::map<std::string, std::vector<std::string>>> Tags;  // unset: null
};

nlohmann::ordered_json toJSON(const AgentTaskStatus& v);
nlohmann::ordered_json toJSON(const AgentStatus& v);
nlohmann::ordered_json toJSON(const AgentFeature& v);
nlohmann::ordered_json toJSON(const Event& v);
nlohmann::ordered_json toJSON(const Query& v);
// {"Elems": {...}}: the "secret-" rule applied, a sensitive option's value null.
nlohmann::ordered_json configDataJSON(const ConfigElems& elems);
// The configuration report's elements from the option set's current options.
ConfigElems configElems(const config::CurrentOptions& options);

}  // namespace bm::api_client
