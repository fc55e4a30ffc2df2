// One full-text query sample for the metrics agent, the peer process beside this agent, with the
// records nested in it. The sample-selection task fills one and hands it to the IPC connector as a
// shared read-only reference; from then on nobody changes it. Byte fields (`Text`, the values of
// `Internal`) hold raw bytes in a std::string.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/chan.h"

namespace bm::common {

// A rule the query failed, by rule id.
struct RuleResult {
  std::string Id;
  std::string Message;

  bool operator==(const RuleResult&) const = default;
};

// Why an execution plan could not be had.
struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;

  bool operator==(const ExplainError&) const = default;
};

// The fields in their declared order: the record stream numbers them in this order.
struct QuerySample {
  uint64_t Query = 0;
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;     // the event's start, Unix seconds
  double Latency = 0;  // the event's duration, seconds
  std::string Text;    // bytes: the query text, possibly cut
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  // A dynamically typed value on the wire; the only kind this agent knows is a text. No Redis event
  // offers a plan, so it stays absent.
  std::optional<std::string> Plan;
  std::vector<RuleResult> FailedRules;
  std::optional<common::ExplainError> ExplainError;
  std::string ConnectionId;
  std::map<std::string, std::string> Internal;  // values are bytes; empty means absent
  std::string TextEmptyReason;

  bool operator==(const QuerySample&) const = default;
};

// What the samples queue carries: a shared reference nobody changes after it is queued.
using QuerySamplePtr = std::shared_ptr<const QuerySample>;
using QuerySampleChan = Chan<QuerySamplePtr>;

// The samples queue's capacity.
inline constexpr size_t kSamplesQueueCapacity = 102;

}  // namespace bm::common
