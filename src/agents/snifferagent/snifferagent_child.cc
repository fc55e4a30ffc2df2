// The start-up as a program of its own, for the tests: the identity and the replaced defaults as
// the entry point sets them, then ConfigInit on the real command line and environment. On success
// it prints every derived setting ("name=value"), the log level in effect, every option's
// current text and source ("option name=value [source]") and the allowed CPUs of each of its
// threads ("thread tid cpus=list"), and exits 0.
//
// With CHILD_RUN=1 it goes on as the entry point does for the Redis pipeline and runs the agent,
// then exits 0. Test settings of that mode: CHILD_DEVICES (a comma-separated list of capture
// devices, each given the bindings as the real listing would), CHILD_IPV6_FAIL_ONCE=1 (the first
// sniffer made with IPv6 on fails with the IPv6 error), CHILD_STUCK_SUBSCRIPTION (a ticker
// subscription that is never withdrawn), CHILD_AGG_NEVER_QUITS=1 (an aggregator sender that
// drains the telemetry queue and never says it ended), CHILD_BACKOFF_LOG=1 (the pause without a
// usable device writes "test back-off <seconds>s" instead of sleeping) and
// CHILD_ANALYTICS_PAUSE="N,MS" (the metrics task's input stops MS milliseconds after N events).
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "agents/common/fatal.h"
#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/metrics.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/query_tags.h"
#include "agents/proto/redis/event.h"
#include "agents/proto/redis/redis.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/audit_first/audit_first.h"
#include "agents/queryagent/filter/debug_queries/debug_queries.h"
#include "agents/queryagent/filter/sample_chain/sample_chain.h"
#include "agents/queryagent/queryagent.h"
#include "agents/snifferagent/run.h"
#include "agents/snifferagent/snifferagent.h"
#include "config/config.h"
#include "core/base/process.h"
#include "core/digest/digest.h"
#include "log/log.h"

namespace {

namespace sa = bm::snifferagent;
namespace filter = bm::queryagent::filter;

std::string filterName(const filter::FilterPtr& f) {
  if (f == nullptr) {
    return "null";
  }
  if (filter::isDummy(*f)) {
    return "dummy";
  }
  if (dynamic_cast<const filter::audit::AuditFilter*>(f.get()) != nullptr) {
    return "audit";
  }
  if (dynamic_cast<const filter::audit_first::AuditFirst*>(f.get()) != nullptr) {
    return "audit-first";
  }
  if (auto* d = dynamic_cast<const filter::debug_queries::DebugQueriesFilter*>(f.get())) {
    return fmt::format("debug-queries({})", d->ids().size());
  }
  return "pattern";
}

std::string joined(const std::optional<std::set<std::string>>& names) {
  return names ? fmt::format("{}", fmt::join(*names, ",")) : "<none>";
}

std::string cpusAllowed(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) {
      size_t at = line.find_first_not_of(" \t", sizeof("Cpus_allowed_list:") - 1);
      return at == std::string::npos ? "" : line.substr(at);
    }
  }
  return "?";
}

void printAll() {
  const sa::Settings& s = sa::GetSettings();
  const bm::dbagent::Options& d = bm::dbagent::Opts();
  std::string out;
  auto put = [&out](std::string_view name, const auto& value) {
    out += fmt::format("{}={}\n", name, value);
  };
  put("binding-description", s.bindingDescription);
  put("ipv6", s.supportIPv6);
  put("capture-mode-code", static_cast<int>(s.captureMode));
  put("packet-limit", s.streamLengthLimit);
  put("robust-rate-limit", s.runOptions.RateLimit);
  put("robust-timeout-ns", s.runOptions.Timeout.count());
  put("robust-retry-delay-ns", s.runOptions.RetryDelay.count());
  put("robust-print-stack", s.runOptions.PrintStack);
  put("robust-logger", static_cast<bool>(s.runOptions.Logger));
  put("pcap-helper-checked", s.pcapHelper ? s.pcapHelper->path() : std::string("<none>"));
  put("api-base-url", bm::api_client::BaseURL());
  put("api-read-only", s.apiClient != nullptr && s.apiClient->readOnly());
  put("api-log", s.apiClient != nullptr && s.apiClient->Log != nullptr);
  put("subsampling-scale", bm::dbagent::SubsamplingScale());
  const std::vector<std::string> prefixes = bm::digest::GetCollapsibleIdPrefix();
  const std::vector<std::string> stopwords = bm::digest::GetStopwords();
  put("collapsible-prefixes", fmt::format("{}", fmt::join(prefixes, ",")));
  put("stopwords", fmt::format("{}", fmt::join(stopwords, ",")));
  put("denylisted-tags", joined(bm::digest::GetDenylistedTags()));
  put("allowlisted-tags", joined(bm::digest::GetAllowlistedTags()));
  put("allowed-tag-names", fmt::format("{}", fmt::join(*bm::dbagent::AllowedTagNames(), ",")));
  put("denied-tag-names", fmt::format("{}", fmt::join(*bm::dbagent::DeniedTagNames(), ",")));
  put("tagging-disabled", bm::dbagent::TaggingDisabled());
  put("disable-db-metrics", d.disable_db_metrics);
  put("disable-user-metrics", d.disable_user_metrics);
  put("disable-caller-metrics", d.disable_caller_metrics);
  put("max-sample-length", d.max_sample_length);
  put("max-important-sample-length", d.max_important_sample_length);
  put("disable-sampling", sa::Opts().disable_sampling);
  put("max-digest-length", sa::Opts().max_digest_length);
  std::string extra;
  for (const filter::FilterPtr& f : filter::sample_chain::extraSampleFilters()) {
    extra += (extra.empty() ? "" : ",") + filterName(f);
  }
  put("extra-sample-filters", extra);
  put("pattern-sample-filter", filterName(filter::sample_chain::patternSampleFilter()));
  put("debug-query-ids", fmt::format("{}", fmt::join(bm::queryagent::DebugQueries(), ",")));
  put("agent-name-for-metrics", sa::AgentNameForMetrics());
  put("report-incomplete-payload", sa::ReportIncompletePayload());
  put("log-level", bm::log::Level());
  for (const auto& [name, c] : bm::config::Global().CurrentConfig()) {
    out += fmt::format("option {}={} [{}]\n", name, c.Value.value_or("<sensitive>"), c.Source);
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    out += fmt::format("thread {} cpus={}\n", task.path().filename().string(),
                       cpusAllowed(task.path() / "status"));
  }
  (void)bm::writeAll(STDOUT_FILENO, out);
}

bool envOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

[[noreturn]] void runAgent() {
  bm::proto::redis::KeepQueryText = true;
  bm::dbagent::DatabaseKind() = "redis";
  bm::dbagent::TimingThreshold() = -1;
  auto factory = bm::proto::redis::redisHandlerFactory(&sa::QueryEvents());
  sa::detail::RunHooks hooks = sa::detail::realRunHooks(factory);
  if (std::string list = envText("CHILD_DEVICES"); !list.empty()) {
    hooks.listDevices = [list](bool supportIPv6) {
      std::vector<bm::proto::pcap::devices::Netdevice> out;
      std::string_view rest = list;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string name(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        out.push_back(bm::proto::pcap::devices::DenormalizeBindings(sa::Opts().binding, supportIPv6,
                                                                    false, name));
      }
      return out;
    };
  }
  if (envOn("CHILD_IPV6_FAIL_ONCE")) {
    hooks.makeSniffer =
        [real = hooks.makeSniffer, failed = false](
            const bm::proto::pcap::devices::Netdevice& device,
            bool supportIPv6) mutable -> bm::proto::tcp::sniffer::capture::SnifferResult {
      if (supportIPv6 && !failed) {
        failed = true;
        return tl::unexpected(bm::proto::tcp::sniffer::capture::ErrorIPv6issue(
            bm::Error("test filter refused IPv6")));
      }
      return real(device, supportIPv6);
    };
  }
  if (std::string name = envText("CHILD_STUCK_SUBSCRIPTION"); !name.empty()) {
    hooks.onTicker = [name](bm::polytick::Ticker& t) {
      static std::shared_ptr<bm::polytick::Subscriber> stuck;
      stuck = t.Subscribe(name);
    };
  }
  if (envOn("CHILD_AGG_NEVER_QUITS")) {
    hooks.sendToAggregator = [](bm::Chan<bm::telemetry::Sample>& stats, bm::Done*) {
      while (stats.recv()) {
      }
    };
  }
  if (envOn("CHILD_BACKOFF_LOG")) {
    hooks.backOff = [](bm::Duration d) {
      bm::log::Printf("test back-off {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
  }
  if (std::string pause = envText("CHILD_ANALYTICS_PAUSE"); !pause.empty()) {
    const size_t comma = pause.find(',');
    hooks.analyticsPauseAfter = std::stoull(pause.substr(0, comma));
    hooks.analyticsPause = std::chrono::milliseconds(std::stoll(pause.substr(comma + 1)));
  }
  sa::detail::runSnifferAgent(factory, hooks);
  bm::exitNow(0);
}

}  // namespace

int main() {
  bm::blockTerminationSignals();
  return bm::common::CatchPanic([] {
    auto& cfg = bm::config::Global();
    cfg.Name = "du-derur-uvadu";
    cfg.Version = bm::config::Version("1.8.429");
    cfg.EnvPrefix = "BM";
    cfg.ConfigFile = "/etc/brindlemoor/du-derur-uvadu.conf,/etc/brindlemoor/global.conf";
    cfg.BuildVersion = "du-derur-uvadu 1.8.429 built for tests, revision test";

    sa::Options& o = sa::Opts();
    o.metrics_agent_name = "bm-redis-metrics";
    o.stream_length_limit = 100;
    o.capture_mode = "auto";
    o.digest_pfx_collapse = bm::config::StringSlice();
    sa::AgentNameForMetrics() = "bm_redis_query";
    sa::ReportIncompletePayload() = true;

    sa::ConfigInit();
    if (envOn("CHILD_RUN")) {
      runAgent();
    }
    printAll();
    return 0;
  });
}
