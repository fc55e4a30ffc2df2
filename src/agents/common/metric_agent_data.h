// One record from the metrics agent, the peer process beside this agent: a kind, a name and a
// value. The IPC connector reads them; a connection's decoder may be handed one.
#pragma once

#include <cstdint>
#include <string>

namespace bm::common {

// The kind of a record; 0 is ignored.
using MetricAgentDataType = uint8_t;

struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;
  std::string Value;

  bool operator==(const MetricAgentData&) const = default;
};

}  // namespace bm::common
