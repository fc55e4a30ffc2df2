// The frame's options on the global option set: hidden marks, registration and the sensitive
// token.
#include <fmt/format.h>

#include "agents/queryagent/queryagent.h"
#include "agents/snifferagent/snifferagent.h"
#include "agents/snifferagent/steps.h"

namespace bm::snifferagent {

Options& Opts() {
  static Options* o = new Options();
  return *o;
}

std::string& AgentNameForMetrics() {
  static std::string* name = new std::string("bm_xxx_queryORmetrics");
  return *name;
}

bool& ReportIncompletePayload() {
  static bool* on = new bool(false);
  return *on;
}

namespace detail {

void hideOptions(config::Config& cfg) {
  for (std::string_view name : {"override-os-certs",
                                "skip-certs",
                                "fetch-config",
                                "metrics-agent-name",
                                "mysql-metrics-uri",
                                "binding-add-interfaces",
                                "dump-file",
                                "capture-mode",
                                "capture-subsampling",
                                "subsample-scaling",
                                "pid-dir",
                                "robust-rate",
                                "robust-timeout",
                                "profiling",
                                "query-log-buffer-size",
                                "query-audit-pattern",
                                "enable-audit-first-filter",
                                "block-fanout",
                                "autolimit-digest-rate",
                                "tag-with-conn-id-level",
                                "sample-batch-size",
                                "query-comment-pattern",
                                "query-log",
                                "max-sample-length"}) {
    cfg.Hide(name);
  }
}

void registerOptions(config::Config& cfg) {
  Options& o = Opts();

  cfg.Add(o.api_token, "api-token", "The token to use for API communications");
  cfg.Add(o.api_uri, "api-uri", "The URI of the Brindlemoor API");
  cfg.Add(o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(o.aggr_uri, "aggr-uri", "The URI of the Brindlemoor bm-aggregator agent");
  cfg.Add(o.aggr_bin_proto, "aggr-bin-proto",
          "Use the binary protocol when sending to bm-aggregator");
  cfg.Add(o.run_dir, "run-dir", "Base run directory for Brindlemoor's agents");
  cfg.Add(o.metrics_agent_name, "metrics-agent-name",
          "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  cfg.Add(o.mysql_metrics_uri, "mysql-metrics-uri",
          "The URI of the Brindlemoor bm-mysql-metrics agent (DEPRECATED)");

  cfg.Add(o.binding, "binding",
          "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  cfg.Add(o.binding_add_interfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  cfg.Add(queryagent::SupportIPv6(), "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(o.capture_device, "capture-device",
          "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(o.dump_file, "dump-file", "Read from this tcpdump file");
  cfg.Add(o.pcap_helper, "pcap-helper",
          "Fully qualified filename of the pcap helper binary for unprivileged operation");
  cfg.Add(o.capture_mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(o.capture_buflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(o.capture_snaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(o.capture_timeout, "capture-timeout",
          "Maximum time to wait before emptying capture buffer");
  cfg.Add(o.vlan_level, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(o.vlan_id, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(o.max_conn, "max-conn", "Track at most this many connections");
  cfg.Add(o.stream_length_limit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(o.capture_subsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(o.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency");

  cfg.Add(o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(o.log_dir, "log-dir",
          "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(o.log_max_size, "log-max-size",
          "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(o.num_procs, "num-procs", "Number of processors that may run the agent's tasks at once");
  cfg.Add(o.profiling, "profiling", "Runtime profiling as type/interval, for example cpu/30s");
  cfg.Add(o.query_log_buffer_size, "query-log-buffer-size",
          "Buffer size, in bytes, for the query log.");

  cfg.Add(o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(o.max_digest_length, "max-digest-length",
          "Max length of query text to be digested (-1=infinite)");
  cfg.Add(o.max_query_slots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(o.digest_queue_size, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries "
          "than this are seen in a second they will be discarded, and we will try to send the "
          "digest the next time we see the query.");
  cfg.Add(o.query_obfuscation, "query-obfuscation",
          fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  cfg.Add(o.digest_pfx_collapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the "
          "identifier");
  cfg.Add(o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified "
          "defaults to all queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not "
          "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(o.query_audit_pattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match "
          "this pattern will be sampled at the first occurrence.");
  cfg.Add(o.enable_audit_first_filter, "enable-audit-first-filter",
          "Enable the audit-first query sample filter");
  cfg.Add(o.debug_queries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(o.block_fanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is "
          "full.");
  cfg.Add(o.autolimit_digest_rate, "autolimit-digest-rate",
          "Automatically set digest levels to limit digest rate");
  cfg.Add(o.tag_with_conn_id_level, "tag-with-conn-id-level",
          "Tag each query with its connection id");
  cfg.Add(o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(o.query_comment_pattern, "query-comment-pattern", "DEPRECATED");

  cfg.SetSensitive("api-token");
}

}  // namespace detail

}  // namespace bm::snifferagent
