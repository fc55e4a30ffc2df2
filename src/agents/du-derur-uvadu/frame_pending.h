// Stand-ins for the frame's agent run and the metrics task's timing threshold, until they are
// built into this tree. Each declaration has the form the real one takes; delete this file and
// frame_pending.cc (and their lines in CMakeLists.txt) when snifferagent's run and dbagent's
// metrics task are linked in, and include their headers in entry.cc and main.cc instead.
#pragma once

#include <atomic>
#include <cstdint>

#include "agents/proto/query/query_event.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "core/base/chan.h"

namespace bm::snifferagent {

// The process-wide queue of query events from the decoders to the fan-out.
Chan<proto::query::QueryEventPtr>& QueryEvents();

// Starts every task, runs the captures and returns after the orderly shutdown.
void RunSnifferAgent(proto::tcp::sniffer::TcpConnectionHandlerFactory handlerFactory);

}  // namespace bm::snifferagent

namespace bm::dbagent {

// Nanoseconds: an event is timed only when its duration is above it.
std::atomic<int64_t>& TimingThreshold();

}  // namespace bm::dbagent
