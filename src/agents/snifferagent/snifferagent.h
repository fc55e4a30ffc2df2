// The frame's start-up configuration: the frame's own options on the global option set, the merge
// of every source (through the query pipeline's ConfigInit), the fetched configuration, and the
// checks and derived settings that every later task reads.
//
// ConfigInit runs once on the main flow of control before any task starts and ends the process
// (a fatal line and an exit code) on the first failed check. The option record, the two values
// the entry point replaces and the Settings are written only by the entry point (before
// ConfigInit) and by ConfigInit; afterwards they are read without locks and never destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/bm-dump/client/client.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/snifferagent/readers.h"
#include "api-client/api_client.h"
#include "config/value.h"
#include "core/base/time.h"
#include "respawner/respawner.h"

namespace bm::snifferagent {

// The frame's option values, named after the options. `support-ipv6` is the query agent's
// choice value (queryagent::SupportIPv6()). The four values marked "entry point" are the frame's
// defaults, replaced by the entry point before ConfigInit registers them.
struct Options {
  // API, network and peers.
  std::string api_token;
  std::string api_uri{api_client::kDefaultBaseURL};
  std::string proxy_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  bool fetch_config = true;
  config::StringSlice aggr_uri{{"{RUNDIR}/brindlemoor/bm-aggregator/ipc.frame", "127.0.0.1:8034"}};
  bool aggr_bin_proto = true;
  std::string run_dir = "/var/run/brindlemoor";
  std::string metrics_agent_name = "queryagent";  // entry point
  std::string mysql_metrics_uri;                  // nothing reads it

  // Capture.
  std::string binding;
  std::string binding_add_interfaces;
  std::string capture_device;
  std::string dump_file;
  std::string pcap_helper;
  std::string capture_mode = "sync";  // entry point
  int64_t capture_buflen = 8388608;
  int64_t capture_snaplen = 65552;
  int64_t capture_timeout = 0;
  int64_t vlan_level = 0;
  int64_t vlan_id = 0;
  int64_t max_conn = 8000;
  int64_t stream_length_limit = 400;  // entry point
  uint64_t capture_subsampling = 0;
  bool subsample_scaling = true;

  // Logging and process.
  std::string log_type = "file";
  std::string log_dir = "/var/log/brindlemoor/";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string lock_dir = "/var/lock/brindlemoor";
  std::string pid_dir = "/var/run";  // nothing reads it
  double robust_rate = 1.0;
  Duration robust_timeout = 5 * kSecond;
  int64_t num_procs = 1;
  std::string profiling;
  int64_t query_log_buffer_size = 4096;

  // Query pipeline.
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  int64_t max_digest_length = 2048;
  int64_t max_query_slots = 20000;
  int64_t digest_queue_size = 500;
  int64_t query_obfuscation = 0;
  config::StringSlice digest_pfx_collapse{{"temp_", "tmp_"}};  // entry point
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  bool enable_audit_first_filter = false;
  std::string debug_queries;
  bool block_fanout = false;
  bool autolimit_digest_rate = true;
  uint64_t tag_with_conn_id_level = 0;  // nothing reads it
  int64_t sample_batch_size = 0;        // nothing reads it
  std::string query_comment_pattern;    // nothing reads it
};

// The process-wide record.
Options& Opts();

// The agent's name in its own metric names; the entry point replaces the frame's value.
std::string& AgentNameForMetrics();
// Whether sniffers hand over incomplete messages (every sniffer's reportIncompletePayload); off
// in the frame, the entry point turns it on.
bool& ReportIncompletePayload();

// The frame's derived settings.
struct Settings {
  // The `binding` text as given (after the interface additions), before resolution.
  std::string bindingDescription;
  bool supportIPv6 = false;
  proto::tcp::sniffer::CapSyncMode captureMode = proto::tcp::sniffer::CapSyncMode::kSync;
  int64_t streamLengthLimit = 400;  // packets kept per direction of a connection
  respawner::RunOptions runOptions;
  // The capture helper that passed the permission check; null when none is used.
  std::shared_ptr<const bm_dump::client::CheckedExecutable> pcapHelper;
  // The process-wide API client.
  api_client::Client* apiClient = nullptr;
};

// The settings as ConfigInit left them.
const Settings& GetSettings();

// Registers, merges, checks and applies every option; returns only when all checks passed.
void ConfigInit();

// Restricts every thread of the process to the first `n` CPUs it may use (all of them when fewer
// are allowed); nothing for n <= 0. Answers the first failure.
Status limitProcessors(int64_t n);

}  // namespace bm::snifferagent
