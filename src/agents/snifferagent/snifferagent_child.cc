// The start-up as a program of its own, for the tests: the identity and the replaced defaults as
// the entry point sets them, then ConfigInit on the real command line and environment. On success
// it prints every derived setting ("name=value"), the log level in effect, every option's
// current text and source ("option name=value [source]") and the allowed CPUs of each of its
// threads ("thread tid cpus=list"), and exits 0.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "agents/common/fatal.h"
#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/query_tags.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/audit_first/audit_first.h"
#include "agents/queryagent/filter/debug_queries/debug_queries.h"
#include "agents/queryagent/filter/sample_chain/sample_chain.h"
#include "agents/queryagent/queryagent.h"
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
    printAll();
    return 0;
  });
}
