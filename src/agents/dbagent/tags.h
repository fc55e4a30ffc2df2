// The tag task: takes query tags from the metrics task, drops those it has already sent, and
// sends the new ones to the hosted API (PUT "/queries") about once a minute, in batches whose
// size grows slowly from 300 to 3000 tags. It reports its own figures on `stats` each second.
//
// ProcessTags runs on its own task and owns its state (seen sketch, pending tags, counters). A
// send runs on a short thread of its own that holds shares of the payload, the client and the
// send token, so it may outlive the task; the token keeps two sends from overlapping. Nothing in
// this agent produces query tags, so the task normally only ticks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "agents/dbagent/query_tags.h"
#include "api-client/api_client.h"
#include "core/base/chan.h"
#include "core/base/time.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace bm::dbagent {

// Told about the records of each send.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api_client::Query>& queries) = 0;
};

// Logs "Sent tags for %d queries" at debug level.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& queries) override;
};

// The accepted tags of each query, each list in arrival order.
using PendingTags = std::map<uint64_t, std::vector<QueryTag>>;

// One record per query identifier but 0: Id and Tags (name to its values in arrival order,
// repeats kept); every other field empty. O(tags); allocates.
std::vector<api_client::Query> buildPayload(const PendingTags& pending);

// PUT "/queries" with the records as its JSON body; failures are logged ("can't update tags:").
// Blocks for the length of the call.
void sendTags(api_client::Client& client, const std::vector<api_client::Query>& payload);

// What the tag task reads besides its queues.
struct TagTaskSettings {
  uint64_t hostId = 0;
  bool dryRun = false;
  int64_t maxTagSlots = 1000000;  // the start-up keeps it within 0 to 1,048,588
  const Clock* clock = &systemClock();
  // Uniform in [0, 1), for the spacing of sends; none gives a generator seeded from the system.
  std::function<double()> random;
  // Called after each tick's work, for tests that step the ticker; may be empty.
  std::function<void()> tickDone;
};

// The metric names' common part.
inline constexpr std::string_view kQueryTagMetricsPrefix = "agents.bm_redis_query.querytag.";

// Runs the tag task until `queryTags` or `ticks` is closed and drained. `client` may be null (tags
// are then reported but never sent), as may `stats` (no figures). `programName` names the
// program; the metric names use the agent name for metrics whatever it is.
void ProcessTags(Chan<QueryTag>& queryTags, polytick::TickQueue& ticks,
                 std::shared_ptr<api_client::Client> client, ResultReporter& reporter,
                 std::string_view programName, Chan<telemetry::Sample>* stats,
                 const TagTaskSettings& settings);

}  // namespace bm::dbagent
