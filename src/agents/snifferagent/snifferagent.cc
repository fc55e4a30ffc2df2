#include "agents/snifferagent/snifferagent.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "agents/common/aggregator/aggregator.h"
#include "agents/common/fatal.h"
#include "agents/common/services.h"
#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/query_tags.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/audit_first/audit_first.h"
#include "agents/queryagent/filter/debug_queries/debug_queries.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/sample_chain/sample_chain.h"
#include "agents/queryagent/queryagent.h"
#include "agents/snifferagent/steps.h"
#include "agents/sys/privileges.h"
#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/netns.h"
#include "config/config.h"
#include "config/redact.h"
#include "config/ssm/ssm.h"
#include "core/base/process.h"
#include "core/base/random.h"
#include "core/digest/digest.h"
#include "core/text/ascii.h"
#include "core/text/path.h"
#include "core/text/quote.h"
#include "core/text/sprint.h"
#include "core/text/strconv.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "xnet/http/netsetup.h"
#include "xnet/url.h"

namespace bm::snifferagent {

namespace {

Settings& mutableSettings() {
  static Settings* s = new Settings();
  return *s;
}

// The API client's warnings as WARN lines of the levelled logger.
class LevelledWarnings final : public api_client::Logger {
 public:
  void Warnf(const std::string& line) override { log::Warnf("{}", line); }
};

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// a * b for non-negative a and b, the type's top when it does not fit.
int64_t saturatingProduct(int64_t a, int64_t b) {
  if (a > 0 && b > 0 && a > std::numeric_limits<int64_t>::max() / b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a * b;
}

int clampToInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void fatalOnError(const Status& st) {
  if (!st) {
    log::Fatalf("{}", st.error());
  }
}

// The process-wide pseudo-random source, and one read of the secure source so that a broken
// one ends the start-up here rather than in the middle of the agent's work.
void seedRandomSources() {
  processRandom().Seed(static_cast<uint64_t>(systemClock().now().unixNano()));
  if (Result<std::string> r = uuid::Rand(16); !r) {
    log::Fatalf("cannot read the secure random source: {}", r.error());
  }
}

// A privileged process, or one that reads a capture file, captures by itself; any other needs
// a capture helper that passes its permission check.
void checkCapturePrivileges(Options& o, Settings& s) {
  if (!o.dump_file.empty() || sys::CurrentProcessHasPrivileges(sys::kPrivilegeRootOrNetRaw)) {
    o.pcap_helper.clear();
    return;
  }
  if (o.pcap_helper.empty()) {
    common::Fatalf(9, "need to run as root / elevated admin");
  }
  Result<bm_dump::client::CheckedExecutable> checked =
      bm_dump::client::CheckExePermissions(o.pcap_helper);
  if (!checked) {
    common::Fatalf(9, "pcap-helper {} invalid: {}", text::Quote(o.pcap_helper), checked.error());
  }
  s.pcapHelper = std::make_shared<const bm_dump::client::CheckedExecutable>(std::move(*checked));
}

// The agent's settings from the API, below every local source.
void mergeFetchedConfig(config::Config& cfg, api_client::Client& client) {
  std::map<std::string, std::string> fetched;
  api_client::CallResult r = client.Agents.GetConfig(dbagent::Opts().host_id, cfg.Name, fetched);
  if (!r.status) {
    const Options& o = Opts();
    common::Fatalf(7, "failed to get config from the API: {}",
                   detail::redactProxyError(
                       o.proxy_uri, detail::redactProxyError(o.api_uri, r.status.error().text())));
  }
  for (const std::string& name : detail::dropLocalOnly(fetched)) {
    log::Warnf("ignoring {} from the API configuration: only local sources may set it", name);
  }
  cfg.SetMultipleWithSource(config::kSourceApi, fetched);
}

// The log destination.
void useLogDestination(const config::Config& cfg, const Options& o) {
  const uint64_t host = dbagent::Opts().host_id;
  if (o.log_type == "file") {
    log::logfile::Options lo;
    lo.MaxSize = saturatingProduct(o.log_max_size, 1000000);
    lo.MaxBackups = clampToInt(o.log_max_backups);
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    fatalOnError(log::UseLogfile(detail::logFilePath(o.log_dir, cfg.Name, host), lo));
  } else if (o.log_type == "syslog") {
    fatalOnError(log::UseSyslog(fmt::format("{}_{}", cfg.Name, host)));
  } else if (o.log_type != "stderr") {
    log::Fatalf("illegal value for --log-type:{}", o.log_type);
  }
}

// The bindings, the interface additions and the namespace.
void setUpBindings(Options& o, Settings& s) {
  if (o.binding.empty()) {
    log::Fatal("binding flag required.");
  }
  const std::string ipv6_choice = queryagent::SupportIPv6().text();
  if (!o.binding_add_interfaces.empty()) {
    std::vector<std::string> added =
        parseIfaceBinding(o.binding_add_interfaces, ipv6_choice != "false");
    if (!added.empty()) {
      std::string joined = fmt::format("{}", fmt::join(added, ","));
      o.binding = o.binding.empty() ? joined : o.binding + "," + joined;
    }
  }
  std::optional<sys::ps::Bindings> b = sys::ps::ParseBindings(o.binding, true);
  if (!b) {
    log::Fatalf("invalid binding {}", o.binding);
  }
  if (!sys::ps::SetupNetNamespace(b)) {
    log::Fatalf("invalid binding namespace {}", o.binding);
  }
  s.bindingDescription = o.binding;
  o.binding = fmt::format("{}", fmt::join(b->bind(), ","));
  s.supportIPv6 = b->RequiresIPv6();
  if (ipv6_choice == "true") {
    s.supportIPv6 = true;
  } else if (ipv6_choice == "false") {
    s.supportIPv6 = false;
  }
}

// The capture mode, stored lower-cased.
void setCaptureMode(Options& o, Settings& s) {
  using proto::tcp::sniffer::CapSyncMode;
  text::lowerAsciiInPlace(o.capture_mode);
  if (o.capture_mode == "sync") {
    s.captureMode = CapSyncMode::kSync;
  } else if (o.capture_mode == "async") {
    s.captureMode = CapSyncMode::kAsync;
  } else if (o.capture_mode == "auto") {
    s.captureMode = CapSyncMode::kAuto;
  } else {
    log::Fatal("Unknown capture mode");
  }
}

// Digest options and the per-tag metrics switches.
void applyTagOptions() {
  Options& o = Opts();
  // Sample lengths, written back so that the configuration report shows what is used.
  dbagent::Options& d = dbagent::Opts();
  digest::SetCollapsibleIdPrefix(o.digest_pfx_collapse.items());
  digest::SetStopwords(d.digest_stopwords.items());
  digest::SetDenylistedTags(d.tag_denylist.items());
  digest::SetAllowlistedTags(d.tag_allowlist.items());
  dbagent::SetAllowedTagNames(d.tag_allowlist.items());
  dbagent::SetDeniedTagNames(d.tag_denylist.items());
  dbagent::SetDisableTagging(d.disable_tagging);

  const std::vector<std::string>& allowed = d.tag_allowlist.items();
  const std::vector<std::string>& denied = d.tag_denylist.items();
  const std::pair<std::string_view, bool*> tags[] = {{"db", &d.disable_db_metrics},
                                                     {"user", &d.disable_user_metrics},
                                                     {"origin", &d.disable_caller_metrics}};
  for (const auto& [tag, flag] : tags) {
    if (!contains(allowed, tag) || contains(denied, tag)) {
      log::Printf("Disabling '{}' query tag metrics", tag);
      *flag = true;
    }
  }
}

// The filters the sample-selection task adds to its chain.
void makeSampleFilters(const Options& o) {
  namespace filter = queryagent::filter;
  std::vector<filter::FilterPtr>& extra = filter::sample_chain::extraSampleFilters();
  if (!o.query_audit_pattern.empty()) {
    Result<filter::FilterPtr> f = filter::audit::New(o.query_audit_pattern);
    if (!f) {
      log::Fatalf("{}", f.error());
    }
    extra.push_back(*f);
  }
  if (o.enable_audit_first_filter) {
    auto f = filter::audit_first::New(dbagent::Opts().max_sample_slots);
    if (!f) {
      log::Fatalf("{}", f.error());
    }
    extra.push_back(*f);
  }
  std::vector<std::string> warnings;
  std::set<uint64_t> ids = readDebugQueries(o.debug_queries, &warnings);
  for (const std::string& w : warnings) {
    log::Warnf("{}", w);
  }
  std::map<uint64_t, bool> wanted;
  for (uint64_t id : ids) {
    wanted.emplace(id, true);
  }
  queryagent::DebugQueries() = ids;
  extra.push_back(filter::debug_queries::New(wanted));
  if (!o.query_whitelist_pattern.empty() || !o.query_blacklist_pattern.empty()) {
    Result<filter::FilterPtr> f =
        filter::pattern::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
    if (!f) {
      log::Fatalf("{}", f.error());
    }
    filter::sample_chain::patternSampleFilter() = *f;
  }
}

Status outOfRange(std::string_view name, std::string_view value, std::string_view allowed) {
  return Err(fmt::format("invalid value \"{}\" for flag -{}: value out of range (allowed {})",
                         value, name, allowed));
}

}  // namespace

const Settings& GetSettings() { return mutableSettings(); }

namespace detail {

std::string logFilePath(std::string_view logDir, std::string_view program, uint64_t host) {
  // An empty directory joins to the bare name, in the working directory, never to "/".
  const std::string name = fmt::format("{}_{}.log", program, host);
  return text::Join({logDir, name});
}

Status checkOptionRanges(const Options& o) {
  if (o.capture_subsampling > 8) {
    return outOfRange("capture-subsampling", std::to_string(o.capture_subsampling), "0 to 8");
  }
  if (o.max_conn < 1 || o.max_conn > 1000000) {
    return outOfRange("max-conn", std::to_string(o.max_conn), "1 to 1000000");
  }
  if (o.stream_length_limit < 0) {
    return outOfRange("stream-length-limit", std::to_string(o.stream_length_limit), "0 or more");
  }
  if (o.max_query_slots < 1) {
    return outOfRange("max-query-slots", std::to_string(o.max_query_slots), "1 or more");
  }
  if (o.digest_queue_size < 1) {
    return outOfRange("digest-queue-size", std::to_string(o.digest_queue_size), "1 or more");
  }
  // libpcap takes the three as C ints; it also replaces a snapshot length above its largest
  // (262144) by that largest, so a bigger value would not do what it says either.
  constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMaxCaptureSnaplen = 262144;
  if (o.capture_buflen < 1 || o.capture_buflen > kIntMax) {
    return outOfRange("capture-buflen", std::to_string(o.capture_buflen), "1 to 2147483647");
  }
  if (o.capture_snaplen < 1 || o.capture_snaplen > kMaxCaptureSnaplen) {
    return outOfRange("capture-snaplen", std::to_string(o.capture_snaplen), "1 to 262144");
  }
  if (o.capture_timeout < 0 || o.capture_timeout > kIntMax) {
    return outOfRange("capture-timeout", std::to_string(o.capture_timeout), "0 to 2147483647");
  }
  return Ok();
}

const std::vector<std::string_view>& localOnlyOptions() {
  static const auto* names = new std::vector<std::string_view>{
      "pcap-helper",       "dump-file",   "query-log",
      "log-dir",           "lock-dir",    "run-dir",
      "pid-dir",           "aggr-uri",    "api-uri",
      "api-token",         "proxy-uri",   "skip-certs",
      "override-os-certs", "config-file", "parameter-store-prefix",
      "metrics-agent-name"};
  return *names;
}

std::vector<std::string> dropLocalOnly(std::map<std::string, std::string>& fetched) {
  std::vector<std::string> dropped;
  for (std::string_view name : localOnlyOptions()) {
    auto it = fetched.find(std::string(name));
    if (it != fetched.end()) {
      dropped.emplace_back(name);
      fetched.erase(it);
    }
  }
  // Sampling is switched on only by the operator; the API's word on it never counts.
  fetched.erase("dyn-sample-text");
  return dropped;
}

std::string redactProxyError(std::string_view proxy, std::string_view error) {
  const std::string redacted = config::redactURLPassword(proxy);
  std::string out(error);
  if (redacted == proxy) {
    return out;
  }
  // The redacted text is the original with the password replaced by "xxxxx": find the one split
  // where the prefix and the suffix both agree.
  std::string password;
  const size_t pw_len = proxy.size() + 5 - redacted.size();
  for (size_t p = 0; p + 5 <= redacted.size() && p + pw_len <= proxy.size(); ++p) {
    if (proxy.substr(0, p) == std::string_view(redacted).substr(0, p) &&
        std::string_view(redacted).substr(p, 5) == "xxxxx" &&
        proxy.substr(p + pw_len) == std::string_view(redacted).substr(p + 5)) {
      password = std::string(proxy.substr(p, pw_len));
      break;
    }
  }
  // One pass, so that a mask is never matched again: the whole URL becomes its redacted form,
  // and a password quoted on its own becomes "xxxxx" when it is long enough not to be mistaken
  // for ordinary words of the message.
  constexpr size_t kMinQuotedPassword = 4;
  out.clear();
  for (size_t i = 0; i < error.size();) {
    if (error.substr(i).starts_with(proxy)) {
      out += redacted;
      i += proxy.size();
    } else if (password.size() >= kMinQuotedPassword && error.substr(i).starts_with(password)) {
      out += "xxxxx";
      i += password.size();
    } else {
      out += error[i++];
    }
  }
  return out;
}

}  // namespace detail

Status limitProcessors(int64_t n) {
  if (n <= 0) {
    return Ok();
  }
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
    return Err("sched_getaffinity: " + errnoText(errno));
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int64_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  if (ec) {
    return Err("/proc/self/task: " + ec.message());
  }
  for (const auto& entry : tasks) {
    Result<int64_t> tid = text::ParseInt(entry.path().filename().string(), 10, 32);
    if (!tid) {
      continue;
    }
    // A thread that ended since the listing is no longer ours to limit.
    if (::sched_setaffinity(static_cast<pid_t>(*tid), sizeof(chosen), &chosen) != 0 &&
        errno != ESRCH) {
      return Err(fmt::format("sched_setaffinity {}: {}", *tid, errnoText(errno)));
    }
  }
  return Ok();
}

// The order is part of the behaviour: each check runs only once every earlier one passed, so an
// operator meets the failures one at a time in this order.
void ConfigInit() {
  config::Config& cfg = config::Global();
  Options& o = Opts();
  Settings& s = mutableSettings();

  seedRandomSources();
  cfg.Init();
  detail::hideOptions(cfg);
  detail::registerOptions(cfg);
  config::ssm::Options store;
  store.env = xnet::processEnviron();
  cfg.setParameterStoreFactory(config::ssm::factory(std::move(store)));
  dbagent::ConfigInit(cfg);
  checkCapturePrivileges(o, s);

  if (o.api_token.empty()) {
    common::Fatalf(3, "api-token flag required.");
  }
  api_client::SetBaseURL(o.api_uri);
  api_client::Client* client = api_client::NewClient(o.api_token);
  s.apiClient = client;
  if (Status st = xnet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !st) {
    common::Fatalf(4, "bad proxy: {}", detail::redactProxyError(o.proxy_uri, st.error().text()));
  }
  if (o.fetch_config) {
    mergeFetchedConfig(cfg, *client);
  }
  // Every source is merged now, the API's included: refuse what would exhaust memory.
  fatalOnError(detail::checkOptionRanges(o));
  fatalOnError(dbagent::CheckOptionRanges());
  // The aggregator list with the run directory in place of its token.
  std::optional<std::vector<std::string>> uris = common::ReplacePathPartSlice(
      std::optional<std::vector<std::string>>(o.aggr_uri.items()), "{RUNDIR}", o.run_dir);
  o.aggr_uri = config::StringSlice(uris.value_or(std::vector<std::string>{}));
  fatalOnError(common::aggregator::CheckAggregatorUris(o.aggr_uri.items(), o.aggr_bin_proto));

  // Sample lengths, written back so that the configuration report shows what is used.
  dbagent::Options& d = dbagent::Opts();
  constexpr int64_t kMaxSampleLength = 63488;
  if (d.max_sample_length < 1 || d.max_sample_length > kMaxSampleLength) {
    d.max_sample_length = kMaxSampleLength;
  }
  if (d.max_important_sample_length < 1 || d.max_important_sample_length > kMaxSampleLength) {
    d.max_important_sample_length = kMaxSampleLength;
  }
  d.max_important_sample_length = std::max(d.max_important_sample_length, d.max_sample_length);
  if (o.dyn_sample_text) {
    o.disable_sampling = false;
  }
  client->SetReadOnly(d.dry_run);
  s.runOptions.RateLimit = o.robust_rate;
  s.runOptions.Timeout = o.robust_timeout;
  s.runOptions.RetryDelay = Duration{0};
  s.runOptions.PrintStack = true;
  s.runOptions.Logger = [](const std::string& text) { log::Warnf("{}", text); };

  // The log destination, then the level again so that a level fetched from the API applies.
  useLogDestination(cfg, o);
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(d.log_level, -1, 100)));
  static LevelledWarnings* warnings = new LevelledWarnings();
  client->Log = warnings;

  setUpBindings(o, s);
  setCaptureMode(o, s);
  dbagent::SubsamplingScale() = o.subsample_scaling ? uint64_t{1} << o.capture_subsampling : 1;
  s.streamLengthLimit = o.stream_length_limit;
  if (o.max_digest_length < 1 || o.max_digest_length > 65000) {
    o.max_digest_length = 65000;
  }
  applyTagOptions();
  makeSampleFilters(o);
  if (Status st = limitProcessors(o.num_procs); !st) {
    log::Warnf("num-procs {}: {}", o.num_procs, st.error());
  }
}

}  // namespace bm::snifferagent
