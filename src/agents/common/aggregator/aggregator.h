// The frame's choice of aggregator endpoint: the first usable entry of `aggr-uri`, probed with an
// empty write, retried every 300 ms within 4 s of the start; then the binary or the text sender
// runs on it until `stats` is closed. Runs as the body of the aggregator sender task.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "core/aggregator/sender.h"
#include "core/base/chan.h"
#include "core/base/done.h"
#include "core/base/result.h"
#include "core/polytick/tick_clock.h"
#include "core/telemetry/telemetry.h"

namespace bm::common::aggregator {

inline constexpr Duration kProbeRetry = 300 * kMillisecond;
inline constexpr Duration kProbeWindow = 4 * kSecond;

struct ChooserOptions {
  polytick::TickClock* clock = nullptr;  // null: the real clock; also the sender's clock
  Duration timeout = 5 * kSecond;        // the Unix client's time-out
  // Called before each probe (tests count them).
  std::function<void(const std::string& uri)> on_probe;
  // The check-in table of the item "aggregator.SendToAggregator"; null: the process's.
  checkin::Table* checkin = nullptr;
};

// The text protocol works over datagrams only: with `binary` off, an entry that begins with '/'
// is the error "plain over unix socket not yet supported". The start-up refuses the options with
// it; the chooser checks again.
Status CheckAggregatorUris(const std::vector<std::string>& uris, bool binary);

// Chooses the endpoint and runs the sender on it; returns when the sender returns. The check-in
// item "aggregator.SendToAggregator" is "Started" from the start and marked exited when this
// returns, also by a panic of the sender (which then goes on to the caller). Writes "Using
// aggregator URI %s" and "Ignoring aggregator URI %s: %v" as INFO lines; ends the process (exit
// code 1) with the fatal line "No valid aggregator URIs" when every entry was given up, or with
// the CheckAggregatorUris error, before any probe.
void SendToAggregator(const std::vector<std::string>& uris, bool binary, std::string_view name,
                      Chan<telemetry::Sample>& stats, Done* done, const ChooserOptions& opts = {});

}  // namespace bm::common::aggregator
