// The agent's counters of its own events, each reported once a tick as one Sample on `stats`:
// the outcomes of sample selection and digest registration (with the digest-rate limiter), the
// sniffer's connection events, one device's capture statistics, authentication outcomes and
// connection set-up times.
//
// Each task is a plain function that runs on its own thread until its queues end; the frame runs
// it under the robust runner. It waits on its tick source before its busy queue, so a flood of
// codes never delays a tick by more than one batch. A task owns its counters (they start from 0
// on every start); the sends on `stats` wait while it is full. Under dry-run nothing is sent, but
// everything is counted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/dbagent/sample_state.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/queryagent/digest_level.h"
#include "agents/queryagent/login_event.h"
#include "agents/queryagent/packet_stats_source.h"
#include "api-client/api_client.h"
#include "core/base/chan.h"
#include "core/base/done.h"
#include "core/base/time.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace bm::queryagent {

// What the counters read of the options.
struct CounterSettings {
  uint64_t hostId = 0;                       // host-id
  bool dryRun = false;                       // dry-run
  double maxAvgDigestRate = 10.0;            // max-avg-digest-rate
  bool autolimitDigestRate = true;           // autolimit-digest-rate
  std::string agentName = "bm_redis_query";  // the agent name for metrics
  uint64_t subsamplingScale = 1;             // the host byte totals' multiplier
};

// Counts every outcome code of `droppedSamples` and feeds the rate of new digests (code 6) to a
// rate detector. Each tick: the eight running totals, "digests.avg_tput" and, while the rate is
// high, "digests.high_rate" = 1; then, with autolimit-digest-rate on and the digest level raised,
// the event "High Distinct Query Rate" (sent from a side thread) and a fresh detector. The level
// is the agent name's (digestLevelFor) unless one is handed in. Returns when either queue is
// closed and drained.
void TrackSamplesDigests(const std::shared_ptr<api_client::Client>& client,
                         Chan<dbagent::SampleDigestCodes>& droppedSamples,
                         polytick::TickQueue& ticks, Chan<telemetry::Sample>& stats,
                         const CounterSettings& settings, const Clock& clock = systemClock());
void TrackSamplesDigests(const std::shared_ptr<api_client::Client>& client,
                         Chan<dbagent::SampleDigestCodes>& droppedSamples,
                         polytick::TickQueue& ticks, Chan<telemetry::Sample>& stats,
                         const CounterSettings& settings, const Clock& clock,
                         std::optional<DigestLevel> level);

// Running totals of the connection event codes 1 to 9 (others are ignored) and the number of
// tracked connections (opens minus closes, in unsigned 64-bit arithmetic). Returns when either
// queue is closed and drained.
void SampleSnifferEvents(Chan<proto::tcp::sniffer::ConnectionState>& connectionEvents,
                         polytick::TickQueue& ticks, Chan<telemetry::Sample>& stats,
                         const CounterSettings& settings);

// Each tick, the device's capture statistics under "agents.all.libpcap.<scrubbed device>." and,
// with `sendHostTotals` while `status` is alive, the host byte totals times the subsampling
// scale. An error skips the tick with a warning; end-of-data returns, as does the end of `ticks`.
void SamplePacketStats(const std::string& device, PacketStatsSource& sniffer,
                       polytick::TickQueue& ticks, Chan<telemetry::Sample>& stats,
                       bool sendHostTotals, const CounterSettings& settings,
                       dbstatus::Status& status = dbstatus::Global());

// Counts the process-wide `loginEvents` (none: only the ticks are read) and reports the counts of
// each second, clearing them after each tick. When `loginEvents` closes, it empties the holder,
// closes `loginEventsDone` when given and returns; it also returns when the ticks end.
void SampleLoginFailureEvents(polytick::TickQueue& ticks, Chan<telemetry::Sample>& stats,
                              const CounterSettings& settings, Done* loginEventsDone);

// The number of connection set-ups of each second and the sum of their times in microseconds (a
// time of 0 or less counts as 1000 ns). Returns when either queue is closed and drained.
void SampleSynResponseEvents(Chan<Duration>& synResponses, polytick::TickQueue& ticks,
                             Chan<telemetry::Sample>& stats, const CounterSettings& settings);

}  // namespace bm::queryagent
