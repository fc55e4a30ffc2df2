#include "agents/du-derur-uvadu/entry.h"

#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/metrics.h"
#include "agents/dbagent/options.h"
#include "agents/proto/redis/event.h"
#include "agents/proto/redis/redis.h"
#include "agents/snifferagent/run.h"
#include "agents/snifferagent/snifferagent.h"
#include "config/config.h"
#include "core/digest/redis/digest.h"
#include "core/digest/redis/flags.h"

namespace bm::du_derur_uvadu {

namespace {

// Read by nothing; listed in usage texts and configuration reports.
Duration& rtimeWarn() {
  static Duration* d = new Duration(kHour);
  return *d;
}

}  // namespace

config::StringChoose& DigestMode() {
  static config::StringChoose* mode = new config::StringChoose(config::NewStringChooseMap(
      {{"default", 1}, {"aggressive", 1}, {"hexterminator", 2}, {"cmdonly", 4}}, "default"));
  return *mode;
}

// Each step relies on the ones before it: the frame takes an option's default from its variable
// when it registers it, so the replaced defaults are written first, and the Redis settings read
// values that only the frame's merge makes final.
void configInit() {
  config::StringChoose& mode = DigestMode();
  snifferagent::Options& frame = snifferagent::Opts();
  frame.metrics_agent_name = "bm-redis-metrics";
  snifferagent::AgentNameForMetrics() = "bm_redis_query";
  dbagent::DatabaseKind() = "redis";

  config::Config& cfg = config::Global();
  cfg.Name = kProgramName;
  cfg.ConfigFile = "/etc/brindlemoor/du-derur-uvadu.conf,/etc/brindlemoor/global.conf";
  cfg.EnvPrefix = "BM";
  cfg.Version = config::Version(kVersion);
  cfg.BuildVersion = kBuildLine;
  snifferagent::ReportIncompletePayload() = true;
  frame.digest_pfx_collapse = config::StringSlice();

  cfg.Init();
  cfg.Add(rtimeWarn(), "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
  cfg.Add(mode, "digest-mode",
          "Digest mode: aggressive (default): strips after first non alpha; hexterminator: tries "
          "to preserve structure stripping hex suffixes/parts; cmdonly: preserves only the "
          "command");

  frame.stream_length_limit = 100;
  frame.capture_mode = "auto";

  snifferagent::ConfigInit();

  digest::redis::DigestFlags.store(static_cast<uint32_t>(mode.Int()));
  digest::redis::ProcessCollapsibleSubpartPrefixes();
  dbagent::Options& pipeline = dbagent::Opts();
  proto::redis::KeepQueryText.store(!frame.disable_sampling || !pipeline.query_log.empty());
  dbagent::TimingThreshold().store(-1);
  pipeline.disable_tagging = true;
  pipeline.disable_db_metrics = true;
  pipeline.disable_user_metrics = true;
}

proto::tcp::sniffer::TcpConnectionHandlerFactory redisHandlerFactory() {
  return proto::redis::redisHandlerFactory(&snifferagent::QueryEvents());
}

}  // namespace bm::du_derur_uvadu
