// See frame_pending.h. The stand-in run says so on standard error and ends with exit code 1, so
// nothing mistakes this build for a running agent.
#include "agents/du-derur-uvadu/frame_pending.h"

#include <unistd.h>

#include "core/base/process.h"

namespace bm::snifferagent {

Chan<proto::query::QueryEventPtr>& QueryEvents() {
  static auto* events = new Chan<proto::query::QueryEventPtr>(1);
  return *events;
}

void RunSnifferAgent(proto::tcp::sniffer::TcpConnectionHandlerFactory) {
  (void)writeAll(STDERR_FILENO, "du-derur-uvadu: the agent run is not part of this build\n");
  exitNow(1);
}

}  // namespace bm::snifferagent

namespace bm::dbagent {

std::atomic<int64_t>& TimingThreshold() {
  static auto* threshold = new std::atomic<int64_t>(0);
  return *threshold;
}

}  // namespace bm::dbagent
