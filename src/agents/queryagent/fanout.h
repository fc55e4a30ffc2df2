// The fan-out of query events: every event from the decoders' queue is handed to each output in
// turn, the same shared record to all of them. Waiting outputs (the metrics task) are sent to
// while full, so a slow reader holds the fan-out and behind it the capture; dropping outputs (the
// sample selection) take only what fits at once, and each copy that does not fit is lost with a
// debug line.
//
// The fan-out task is the only reader of the input and the only writer of the outputs; it closes
// every output, in order, once the input is closed and drained. Events move in batches of up to
// the capacity, each output keeping the input order.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/base/chan.h"

namespace bm::queryagent {

using proto::query::QueryEventPtr;
using EventChan = Chan<QueryEventPtr>;

struct FanOutOutputs {
  // The waiting outputs first, then the dropping ones.
  std::vector<std::shared_ptr<EventChan>> outputs;
  // The fan-out task; it ends by itself after closing the outputs.
  std::jthread task;
};

// Offers copies of `batch` to a dropping output without waiting: answers how many went in; each
// one that did not fit is lost with a debug line.
size_t offerDropping(EventChan& out, const std::vector<QueryEventPtr>& batch);

// Makes `waiting` + `dropping` outputs of `capacity` each and starts the fan-out task over `in`,
// which must outlive the task.
FanOutOutputs FanOut(EventChan& in, size_t capacity, size_t waiting, size_t dropping);

// The task's body: runs until `in` is closed and drained, then closes the outputs.
void fanOutLoop(EventChan& in, size_t capacity, const std::vector<std::shared_ptr<EventChan>>& out,
                size_t waiting);

}  // namespace bm::queryagent
