// The sample-selection task: reads the second output of the query-event fan-out and, for every
// event, offers its digest to the digest queue (writing a query-log record for each digest the
// queue had not seen), runs the sample filter chain and, when the chain chooses the event, puts a
// full-text QuerySample on the samples queue for the metrics agent. Every outcome goes as a
// SampleDigestState code to the sample and digest counter on `droppedSamples`, in runs of one
// code (SampleDigestCodes) that keep the events' order.
//
// Threads: one task runs SampleStats and alone uses its chain. It waits on its input and on
// `droppedSamples` (waiting while that is full); offers to the digest queue and the samples queue
// never wait. The options record is read once when the task starts.
//
// Cost per event at default options: one uncontended lock and a lookup for a known digest, the
// default chain without text work, and a share of one batch send of outcome codes; only new
// digests (their record and query-log line) and samples (their copied text) allocate.
#pragma once

#include <string>
#include <string_view>

#include "agents/common/query_sample.h"
#include "agents/dbagent/sample_state.h"
#include "agents/proto/query/query_event.h"
#include "agents/queries/digest_queue.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "core/base/chan.h"
#include "core/base/time.h"

namespace bm::dbagent {

using QueryEventChan = Chan<proto::query::QueryEventPtr>;
using SampleStateChan = Chan<SampleDigestCodes>;

// An event that carries an execution plan. No event of this agent offers one; a sample takes the
// plan when the event does and the text is not empty.
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string Plan() const = 0;
};

// The event's QueryEventWithPlan, or null when it offers none.
inline const QueryEventWithPlan* asWithPlan(const proto::query::QueryEvent& e) {
  return dynamic_cast<const QueryEventWithPlan*>(&e);
}

// What the task reads besides its queues; tests replace them.
struct SampleStatsEnv {
  // The wall clock the chain is checked with; null: the coarse real-time clock (only whole
  // seconds matter to the filters).
  const Clock* clock = nullptr;
  // The probability filter's draws; empty: its own generator.
  queryagent::filter::probability::Draw draw;
};

// Runs until `in` is closed and drained. `digests`, `samples` and `droppedSamples` may each be
// null (no digest queue; `disable-sampling`; no counter). With `markTruncated` an event whose
// digest was truncated gives a sample marked truncated (the frame passes false). The chain is
// built from the options when the task starts; a chain the options cannot make (refused by the
// start-up's checks before this runs) raises a bm::Panic with the error text.
void SampleStats(QueryEventChan& in, queries::DigestQueue* digests,
                 common::QuerySampleChan* samples, SampleStateChan* droppedSamples,
                 bool markTruncated, const SampleStatsEnv& env = {});

// Writes the query-log record of `e` (time, decimal identifier, digest, text) to the
// process-wide writer, when there is one; a failed write is the debug line "Couldn't log query N".
void logQuery(const proto::query::QueryEvent& e);

// The real-time clock read coarsely (CLOCK_REALTIME_COARSE: a few milliseconds' resolution for a
// fraction of the cost). Never destroyed; any thread.
const Clock& coarseRealtimeClock();

}  // namespace bm::dbagent
