#include "agents/dbagent/options.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/base/process.h"
#include "log/log.h"

namespace bm::dbagent {

namespace {

// `tag-delimiters`: the digest's delimiter value, refusing more than two characters.
class DelimitersValue final : public config::Value {
 public:
  explicit DelimitersValue(digest::delimitersFlag* f) : f_(f) {}
  Status set(std::string_view text) override { return f_->Set(text); }
  std::string text() const override { return f_->String(); }

 private:
  digest::delimitersFlag* f_;
};

// `tag-blacklist`: the old name of `tag-denylist`. It writes the shared list unless
// `tag-denylist` is already set, so the denylist wins whatever the sources: every source merges
// in precedence order and skips options it already holds.
class BlacklistValue final : public config::Value {
 public:
  BlacklistValue(config::StringSlice* list, const config::Config* cfg) : list_(list), cfg_(cfg) {}
  Status set(std::string_view text) override {
    config::StringSlice parsed;
    if (Status st = parsed.set(text); !st) {
      return st;
    }
    if (!cfg_->IsSet("tag-denylist")) {
      *list_ = std::move(parsed);
    }
    return Ok();
  }
  std::string text() const override { return list_->text(); }

 private:
  config::StringSlice* list_;
  const config::Config* cfg_;
};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // nowhere better to report it; the process ends next
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Status outOfRange(std::string_view name, int64_t v, std::string_view allowed) {
  return Err(fmt::format("invalid value \"{}\" for flag -{}: value out of range (allowed {})", v,
                         name, allowed));
}

}  // namespace

Options& Opts() {
  static Options* o = new Options();
  return *o;
}

void ConfigInit(config::Config& cfg) {
  Options& o = Opts();
  for (std::string_view name :
       {"license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
        "disable-caller-metrics", "digest-stopwords", "enable-cardinality-metrics",
        "max-cardinality-slots", "dry-run", "tag-blacklist"}) {
    cfg.Hide(name);
  }
  cfg.Add(o.license, "license", "Print the license terms and exit");
  cfg.Add(o.help_secret, "help-secret", "Print all configuration options");
  cfg.Add(o.log_level, "log-level",
          fmt::format("Logging level ({}, {}, ... {})", log::LevelName(log::DISABLED),
                      log::LevelName(log::FATAL), log::LevelName(log::DEBUG)));
  cfg.Add(o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(o.disable_caller_metrics, "disable-caller-metrics",
          "Disable per-host metrics for queries");
  cfg.Add(o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(o.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(o.digest_stopwords, "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  cfg.Add(o.max_sample_slots, "max-sample-slots",
          "Max number of families to simultaneously keep sample data for");
  static auto* delimiters = new DelimitersValue(&o.tag_delimiters);
  cfg.Add(*delimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");
  cfg.Add(o.max_tag_slots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  static auto* blacklist = new BlacklistValue(&o.tag_denylist, &cfg);
  cfg.Add(*blacklist, "tag-blacklist", "DEPRECATED");
  cfg.Add(o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(o.enable_query_tags, "enable-query-tags",
          "Enable collecting and sending query tags to the API");
  cfg.Add(o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(o.max_avg_digest_rate, "max-avg-digest-rate",
          "Maximum number of digests to send on average");
  cfg.Add(o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(o.sample_interval, "sample-interval",
          "Number of seconds between mandatory sampling (per family)");
  cfg.Add(o.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(o.sample_rate_limit, "sample-rate-limit",
          "Max number of important samples to send per minute");
  cfg.Add(o.max_sample_length, "max-sample-length",
          "Max length [truncation] for queries to be sampled");
  cfg.Add(o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
          "is empty.");

  if (Status st = cfg.Parse(); !st) {
    log::Fatalf("{}", st.error());
  }
  if (o.help_secret) {
    cfg.Usage(true);
    exitNow(0);
  }
  if (o.license) {
    writeAll(STDOUT_FILENO, LicenseText());
    exitNow(0);
  }
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, -1, 100)));
  if (o.host_id == 0) {
    log::Fatalln("host-id flag required.");
  }
}

Status CheckOptionRanges() {
  const Options& o = Opts();
  if (o.max_sample_slots > kMaxSketchSize) {
    return outOfRange("max-sample-slots", o.max_sample_slots, "up to 1048588");
  }
  if (o.max_tag_slots < 0 || o.max_tag_slots > kMaxSketchSize) {
    return outOfRange("max-tag-slots", o.max_tag_slots, "0 to 1048588");
  }
  if (o.sample_rate_limit > kMaxSketchSize) {
    return outOfRange("sample-rate-limit", o.sample_rate_limit, "up to 1048588");
  }
  return Ok();
}

}  // namespace bm::dbagent
