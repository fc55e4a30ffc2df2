// A small option set shaped like the agent's, for the option-set tests and their child program:
// the same names, kinds, defaults and help texts as the option set of testdata/golden_gen.go.
#pragma once

#include <string>

#include "config/config.h"

namespace bm::config::testkit {

struct TestOptions {
  bool dry_run = false;
  uint64_t host_id = 0;
  int64_t max_conn = 8000;
  int64_t log_level = 4;
  Duration robust_timeout = 5 * kSecond;
  double robust_rate = 1.0;
  double max_avg_digest_rate = 10.0;
  std::string query_log;
  std::string api_token;
  std::string proxy_uri;
  StringSlice aggr_uri{{"{RUNDIR}/brindlemoor/bm-aggregator/ipc.frame", "127.0.0.1:8034"}};
  StringChoose digest_mode =
      NewStringChooseMap({{"default", 0}, {"lossless", 1}, {"none", 2}}, "default");

  // Fills the identity (environment prefix "BM") and registers every option.
  void registerOn(Config& c) {
    c.Name = "du-derur-uvadu";
    c.Version = config::Version("1.8.429");
    c.Synopsis = "a monitoring agent for \"Redis\" servers";
    c.ConfigFile = "/etc/brindlemoor/du-derur-uvadu.conf,/etc/brindlemoor/global.conf";
    c.EnvPrefix = "BM";
    c.BuildVersion = "build <x> & rev 0123abc";
    c.Init();
    c.Add(dry_run, "dry-run", "Do not send anything to the API");
    c.Add(host_id, "host-id", "The host id");
    c.Add(max_conn, "max-conn", "Maximum number of tracked connections");
    c.Add(log_level, "log-level", "Logging level (DISABLED, FATAL, ... DEBUG)");
    c.Add(robust_timeout, "robust-timeout", "Time-out of the robust runner");
    c.Add(robust_rate, "robust-rate", "Error rate of the robust runner");
    c.Add(max_avg_digest_rate, "max-avg-digest-rate", "Average digest rate");
    c.Add(query_log, "query-log", "Write first-seen queries to this CSV file");
    c.Add(api_token, "api-token", "The token to use for API communications");
    c.Add(proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
    c.Add(aggr_uri, "aggr-uri", "Aggregator URIs, comma separated, first usable wins");
    c.Add(digest_mode, "digest-mode", "Digest mode");
    c.Hide("dry-run");
    c.SetSensitive("api-token");
  }
};

}  // namespace bm::config::testkit
