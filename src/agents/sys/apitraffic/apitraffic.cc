#include "agents/sys/apitraffic/apitraffic.h"

#include <optional>
#include <utility>

namespace bm::sys::apitraffic {

void GetApiTraffic(Chan<telemetry::Sample>& stats, uint64_t host, const std::string& name,
                   polytick::TickQueue& ticks, checkin::State& state, const StatsSource& source) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(name) + ".api.";
  uint64_t last_bytes = 0;
  uint64_t last_requests = 0;
  while (std::optional<Time> tick = ticks.recv()) {
    const api_client::Stats totals = source();
    telemetry::PointMap points;
    points.reserve(4 + totals.bytesSentByPath.size());
    points.set(prefix + "total.req_count", static_cast<double>(totals.requestCount), 'd');
    points.set(prefix + "total.bytes_sent", static_cast<double>(totals.bytesSent), 'd');
    if (totals.bytesSent > last_bytes) {
      points.set("agents.all.api.total.bytes_sent",
                 static_cast<double>(totals.bytesSent - last_bytes), 'c');
      last_bytes = totals.bytesSent;
    }
    if (totals.requestCount > last_requests) {
      points.set("agents.all.api.total.req_count",
                 static_cast<double>(totals.requestCount - last_requests), 'c');
      last_requests = totals.requestCount;
    }
    for (const auto& [segment, bytes] : totals.bytesSentByPath) {
      // A segment that scrubs to nothing leaves two dots in a row; the name is kept as it comes.
      points.set(prefix + telemetry::ScrubMetricNameComponent(segment) + ".bytes_sent",
                 static_cast<double>(bytes), 'd');
    }
    telemetry::Sample sample(host, static_cast<ts::Ts>(tick->unixSeconds()), std::move(points));
    if (!stats.send(std::move(sample))) {
      return;  // the aggregator sender has gone: nothing will read another sample
    }
    state.Ok();
  }
}

}  // namespace bm::sys::apitraffic
