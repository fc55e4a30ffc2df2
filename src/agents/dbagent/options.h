// The query pipeline's options: their process-wide record, their registration on the option set
// with the merge of every source (ConfigInit), and the range checks that the start-up applies
// once every source, the fetched configuration included, is merged.
//
// ConfigInit runs once on the main flow of control before any task starts; the record is written
// by the option set and the start-up, read by the tasks afterwards without locks, and never
// destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/base/result.h"
#include "core/digest/digest.h"

namespace bm::dbagent {

// The option values, named after the options.
struct Options {
  bool license = false;
  bool help_secret = false;
  int64_t log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  config::StringSlice digest_stopwords;
  int64_t max_sample_slots = 7500;
  digest::delimitersFlag tag_delimiters{digest::kDefaultTagDelimiters};
  int64_t max_tag_slots = 1000000;
  config::StringSlice tag_denylist{{"uuid"}};  // also set through `tag-blacklist`
  config::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10.0;
  bool enable_cardinality_metrics = false;  // nothing reads it
  int64_t max_cardinality_slots = 0;        // nothing reads it
  double sample_interval = 360.0;
  double sample_min_family_time = 1.0;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;
};

// The process-wide record. Never destroyed.
Options& Opts();

// Registers the options on `cfg` (the hidden ones marked), merges every source, answers
// `help-secret` (usage with hidden options) and `license` (the license text), each on standard
// output with exit code 0, sets the log level, and requires `host-id`. Any failure ends the
// process with a fatal line (exit code 1).
void ConfigInit(config::Config& cfg);

// The first of: `max-sample-slots` above 1048588, `max-tag-slots` outside 0 to 1048588,
// `sample-rate-limit` above 1048588, as the whole fatal text
// ("invalid value \"2000000\" for flag -max-sample-slots: value out of range (allowed up to
// 1048588)").
Status CheckOptionRanges();

// The largest size the sketches take.
inline constexpr int64_t kMaxSketchSize = 1048588;

// The project's license terms (the LICENSE file, embedded at build time).
std::string_view LicenseText();

}  // namespace bm::dbagent
