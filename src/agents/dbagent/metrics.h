// The metrics task: turns query events into per-second telemetry. It keeps metric families per
// query identifier (by action kind), per verb, per caller and host totals (and, when switched on,
// per database, per user and per query tag), a latency histogram and a quantile stream per
// family; on each flush tick while it holds any query-identifier family it moves one Sample onto
// `stats`. It also offers query tags to the tag task and records its liveness checkpoint.
//
// SampleMetrics runs on its own task and owns all of its state; a restart starts afresh. The
// event records are shared read-only with the sample selection. TimingThreshold is process-wide,
// set by the entry point before the task starts; `disable-tagging` is read at every use, since the
// tag-rate reaction may switch it on while the task runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/high_tag_rate.h"
#include "agents/dbagent/query_tags.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/proto/query/query_event.h"
#include "api-client/api_client.h"
#include "core/base/chan.h"
#include "core/base/done.h"
#include "core/base/time.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace bm::dbagent {

// Nanoseconds: an event is timed only when its duration is above it (the entry point sets -1).
std::atomic<int64_t>& TimingThreshold();

// What the metrics task tells of its own work, for tests and benchmarks.
struct MetricsProbe {
  std::atomic<uint64_t> familiesVisited{0};  // query families the flushes visited, in all
  std::atomic<uint64_t> queryFamilies{0};    // query families live after the latest flush or sweep
};

// What the metrics task reads from options, once at start.
struct MetricsSettings {
  uint64_t hostId = 0;
  bool dryRun = false;
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  bool digestMetrics = true;
  int64_t maxSampleSlots = 7500;
  double maxAvgDigestRate = 10.0;
  // The most query families live at once: past it, a new digest counts in the host totals, verbs
  // and callers but gets no family of its own until the minute's sweep makes room. A family costs
  // about 300 bytes and its buffered durations, so the bound holds them to a few tens of MB.
  size_t maxQueryFamilies = 100000;
  // The wall clock starts the tag-rate detector and the current second, and times the liveness
  // checkpoint's tests.
  const Clock* clock = &systemClock();
  // Where the liveness checkpoint goes; the process-wide one when none.
  dbstatus::Status* status = nullptr;
  // When set, the end of the event queue does not end the task at once: it is closed after the
  // first flush tick that follows the drain (or when the flush ticks end), so that the events
  // counted since the previous tick are sent; outside dry-run the task then returns.
  Done* flushedAfterEnd = nullptr;
  MetricsProbe* probe = nullptr;
};

// Runs the metrics task until the flush ticks end or, outside dry-run, the event queue is closed
// and drained (under dry-run it then keeps ticking). `block` may be empty (blockTagFallback is used
// then), as may `queryTags`, `client` and `state`.
//
// With `forward`, the task also does the fan-out's work for a dropping output: it reads the
// decoders' queue itself, offers each batch to `forward` without waiting before it counts it, and
// closes `forward` once `events` is closed and drained. On one CPU this spares the hand-off to and
// from a fan-out task for every batch.
void SampleMetrics(Chan<proto::query::QueryEventPtr>& events, Chan<telemetry::Sample>& stats,
                   polytick::TickQueue& flushTicks, polytick::TickQueue& minuteTicks,
                   TagBlocker block, Chan<QueryTag>* queryTags,
                   std::shared_ptr<api_client::Client> client, checkin::State* state,
                   const MetricsSettings& settings,
                   Chan<proto::query::QueryEventPtr>* forward = nullptr);

}  // namespace bm::dbagent
