// The entry point's start-up as a program of its own, for the tests: configInit on the real
// command line and environment, then the Redis settings it applied, one "name=value" a line, and
// the option report's texts ("option name=value"); exit 0.
#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "agents/common/fatal.h"
#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/metrics.h"
#include "agents/dbagent/options.h"
#include "agents/du-derur-uvadu/entry.h"
#include "agents/proto/redis/event.h"
#include "agents/snifferagent/snifferagent.h"
#include "config/config.h"
#include "core/base/process.h"
#include "core/digest/redis/flags.h"

int main() {
  bm::blockTerminationSignals();
  return bm::common::CatchPanic([] {
    bm::du_derur_uvadu::configInit();
    const bm::dbagent::Options& d = bm::dbagent::Opts();
    std::string out;
    out += fmt::format("digest-flags={}\n", bm::digest::redis::DigestFlags.load());
    out += fmt::format("keep-query-text={}\n", bm::proto::redis::KeepQueryText.load());
    out += fmt::format("timing-threshold={}\n", bm::dbagent::TimingThreshold().load());
    out += fmt::format("database-kind={}\n", bm::dbagent::DatabaseKind());
    out += fmt::format("agent-name-for-metrics={}\n", bm::snifferagent::AgentNameForMetrics());
    out +=
        fmt::format("report-incomplete-payload={}\n", bm::snifferagent::ReportIncompletePayload());
    out += fmt::format("tagging={} db-metrics={} user-metrics={}\n", !d.disable_tagging,
                       !d.disable_db_metrics, !d.disable_user_metrics);
    for (const auto& [name, c] : bm::config::Global().CurrentConfig()) {
      out += fmt::format("option {}={}\n", name, c.Value.value_or("<sensitive>"));
    }
    (void)bm::writeAll(STDOUT_FILENO, out);
    return 0;
  });
}
