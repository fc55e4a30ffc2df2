// The API-traffic sampler: once a tick, the hosted-API client's request and byte totals become
// metric points on the `stats` queue. A folder and library of its own keep the HTTP client out of
// the system-probe library that the capture code links.
//
// Runs on its own task; the totals are read under the API client's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agents/checkin/checkin.h"
#include "api-client/api_client.h"
#include "core/base/chan.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace bm::sys::apitraffic {

// Where the totals come from: the API client component's sum over every client by default.
using StatsSource = std::function<api_client::Stats()>;

// For each tick until `ticks` closes: the running totals under "agents.<scrubbed name>.api.",
// their increases since the last tick under "agents.all.api.total.", and the bytes of each first
// path segment, as one Sample stamped with the tick's second, sent on `stats` (waiting while it is
// full); then `state.Ok()`. Returns also when `stats` is closed.
void GetApiTraffic(Chan<telemetry::Sample>& stats, uint64_t host, const std::string& name,
                   polytick::TickQueue& ticks, checkin::State& state,
                   const StatsSource& source = api_client::GetStats);

}  // namespace bm::sys::apitraffic
