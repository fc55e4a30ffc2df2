// The link to the metrics agent, the peer process beside this agent: query samples go out as
// `QuerySample` records, server variables come in as `MetricAgentData` records, over the Unix
// socket "ipc" in the directory "<metrics-agent-name>_<host id>" under `run-dir`. The frame runs
// ConnectToMetrics as a task; it returns after the link has stopped and `quit` was signalled.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agents/common/connector.h"
#include "agents/common/metric_agent_data.h"
#include "agents/common/query_sample.h"
#include "core/base/chan.h"
#include "core/base/done.h"
#include "core/base/mutex.h"

namespace bm::queryagent {

// Where ConnectToMetrics leaves its exit request for the frame, which closes it at shutdown.
// Any thread.
class ExitRequestSlot {
 public:
  void store(std::shared_ptr<Done> request);
  // Closes the stored request, if there is one (and every one stored later).
  void close();

 private:
  bm::Mutex mu_;
  std::shared_ptr<Done> request_;
  bool closed_ = false;
};

// The frame's slot.
ExitRequestSlot& connectMetricsExitRequest();

struct MetricsLinkOptions {
  std::string run_dir = "/var/run/brindlemoor";
  std::string metrics_agent_name = "bm-redis-metrics";
  uint64_t host_id = 0;
  common::ConnectorOptions connector;
};

// The socket path: run_dir / "<name>_<host id>" / "ipc".
std::string metricsSocketPath(const MetricsLinkOptions& opts);

// The conversations: reading server variables (each record whose Type is not 0 is copied onto
// `server_vars` when there is one) and, when `samples` exists, forwarding samples. Each writes
// its failure line at once and then at most once a minute by `clock`, with the count of the
// failures the line stands for; `clock` must outlive the conversation.
common::CommFunc collectServerVars(std::shared_ptr<Chan<common::MetricAgentData>> server_vars,
                                   std::shared_ptr<common::Checkin> checkin,
                                   const Clock& clock = systemClock());
common::CommFunc forwardSamples(std::shared_ptr<common::QuerySampleChan> samples,
                                std::shared_ptr<common::Checkin> checkin,
                                const Clock& clock = systemClock());

// Runs the link until it stops: by the exit request (stored in `exit_slot`), or by the closing of
// `samples`; then sends one value on `quit`.
void ConnectToMetrics(std::shared_ptr<common::QuerySampleChan> samples,
                      std::shared_ptr<Chan<bool>> quit, const MetricsLinkOptions& opts,
                      std::shared_ptr<Chan<common::MetricAgentData>> server_vars,
                      ExitRequestSlot& exit_slot, std::shared_ptr<common::Checkin> checkin);

}  // namespace bm::queryagent
