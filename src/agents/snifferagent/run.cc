#include "agents/snifferagent/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/aggregator.h"
#include "agents/common/connector_table.h"
#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/metrics.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/query_log.h"
#include "agents/dbagent/query_tags.h"
#include "agents/dbagent/sample_stats.h"
#include "agents/dbagent/tags.h"
#include "agents/features/features.h"
#include "agents/options/options.h"
#include "agents/prof/prof.h"
#include "agents/proto/tcp/sniffer/capture/stats_source.h"
#include "agents/proto/tcp/sniffer/watchdog/watchdog.h"
#include "agents/queries/digest_queue.h"
#include "agents/queryagent/connect_metrics.h"
#include "agents/queryagent/counters.h"
#include "agents/queryagent/event_sender.h"
#include "agents/queryagent/fanout.h"
#include "agents/queryagent/login_event.h"
#include "agents/queryagent/queryagent.h"
#include "agents/signals/signals.h"
#include "agents/snifferagent/snifferagent.h"
#include "agents/sys/apitraffic/apitraffic.h"
#include "agents/sys/locking/locking.h"
#include "api-client/records.h"
#include "config/config.h"
#include "config/redact.h"
#include "core/base/done.h"
#include "core/base/mutex.h"
#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/base/select.h"
#include "core/base/task.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace bm::snifferagent {

namespace {

namespace capture = proto::tcp::sniffer::capture;
namespace devices = proto::pcap::devices;
using proto::tcp::sniffer::ConnectionState;
using proto::tcp::sniffer::TcpConnectionHandlerFactory;

constexpr size_t kQueryEventsCapacity = 1024;
constexpr size_t kStatsCapacity = 400;
constexpr size_t kQueryTagsCapacity = 4096;
constexpr size_t kConnectionEventCapacity = 64;
constexpr size_t kLoginEventsCapacity = 64;
constexpr int kNoTrafficMinutes = 61;
constexpr Duration kGuardDelay = 4 * kSecond;
constexpr Duration kForcedExitDelay = 10 * kSecond;
// How long the sample-selection task lets the digest sender make its last send at the end.
constexpr Duration kDigestSenderGrace = 3 * kSecond;

// Everything the run makes, kept for the life of the process (tasks may still use any of it
// after the run returned, until the process ends).
struct Frame {
  std::string program;
  std::string version;
  uint64_t host = 0;
  bool dryRun = false;
  // IPv6 capture; switched off for good when the first device cannot filter it.
  bool supportIPv6 = false;
  api_client::Client* client = nullptr;
  std::shared_ptr<api_client::Client> clientShare;

  std::shared_ptr<polytick::Ticker> oneSec;
  std::shared_ptr<polytick::Ticker> minuteTicker;
  std::shared_ptr<Chan<telemetry::Sample>> stats;
  std::shared_ptr<common::QuerySampleChan> samples;
  std::shared_ptr<Chan<bool>> quitSendSamples;
  std::shared_ptr<Done> quitSendAgg;
  std::shared_ptr<Done> watchdogQuit;
  std::shared_ptr<Done> quitSampleStats;
  // Closed by the metrics task at the first flush after its events ended.
  std::shared_ptr<Done> metricsFlushed;
  // Output 0 (the metrics task's) and output 1 (the sample selection's). With metricsFansOut
  // output 0 is the decoders' queue itself, read by the metrics task, which fills output 1.
  std::vector<std::shared_ptr<queryagent::EventChan>> fanOut;
  bool metricsFansOut = false;
  std::shared_ptr<Chan<dbagent::SampleDigestCodes>> droppedSamples;
  std::shared_ptr<Chan<dbagent::QueryTag>> queryTags;
  std::shared_ptr<Chan<ConnectionState>> connectionEvents;
  std::shared_ptr<queryagent::LoginEvents> loginEvents;
  std::shared_ptr<Done> loginEventsDone;
  std::shared_ptr<dbagent::QueryLog> queryLog;

  std::shared_ptr<features::Feature> queryMetrics;
  std::shared_ptr<features::Feature> querySamples;
  std::shared_ptr<checkin::State> pcapState;

  // Every sniffer made, and the signal each capture task closes once its Run has returned.
  std::vector<std::unique_ptr<capture::Sniffer>> sniffers;
  std::vector<std::shared_ptr<Done>> captureEnds;
  std::vector<std::unique_ptr<capture::SnifferStatsSource>> statsSources;
};

Frame& frame() {
  static Frame* f = new Frame();
  return *f;
}

// Every task thread; destroying a jthread would join it, so the list is never destroyed.
bm::Mutex& tasksMutex() {
  static auto* mu = new bm::Mutex();
  return *mu;
}
std::vector<std::jthread>& tasks() {
  static auto* list = new std::vector<std::jthread>();
  return *list;
}
void keep(std::jthread t) {
  std::lock_guard<bm::Mutex> lock(tasksMutex());
  tasks().push_back(std::move(t));
}

template <class F>
void goPlainTask(const std::string& name, F&& fn) {
  keep(goPlain(name, std::forward<F>(fn)));
}

// Subscribes `name` on the frame's ticker, runs `fn` with the subscription's queue under the
// check-in item `item` (none when empty), and withdraws the subscription when `fn` returned
// normally. A throw marks the item Error and Exited and goes on to the runner.
void tickerTask(const std::string& name, const std::string& item,
                const std::function<void(polytick::TickQueue&, checkin::State*)>& fn) {
  std::shared_ptr<polytick::Subscriber> sub = frame().oneSec->Subscribe(name);
  if (item.empty()) {
    fn(sub->C(), nullptr);
  } else {
    std::shared_ptr<checkin::State> state = checkin::Start(item);
    checkin::runWithState(*state, [&] { fn(sub->C(), state.get()); });
  }
  sub->Unsubscribe();
}

queryagent::CounterSettings counterSettings() {
  const dbagent::Options& d = dbagent::Opts();
  queryagent::CounterSettings s;
  s.hostId = d.host_id;
  s.dryRun = d.dry_run;
  s.maxAvgDigestRate = d.max_avg_digest_rate;
  s.autolimitDigestRate = Opts().autolimit_digest_rate;
  s.agentName = AgentNameForMetrics();
  s.subsamplingScale = dbagent::SubsamplingScale();
  return s;
}

dbagent::MetricsSettings metricsSettings() {
  const dbagent::Options& d = dbagent::Opts();
  dbagent::MetricsSettings s;
  s.hostId = d.host_id;
  s.dryRun = d.dry_run;
  s.disableDbMetrics = d.disable_db_metrics;
  s.disableUserMetrics = d.disable_user_metrics;
  s.disableCallerMetrics = d.disable_caller_metrics;
  s.digestMetrics = d.digest_metrics;
  s.maxSampleSlots = d.max_sample_slots;
  s.maxAvgDigestRate = d.max_avg_digest_rate;
  s.flushedAfterEnd = frame().metricsFlushed.get();
  return s;
}

api_client::Event newEvent(const std::string& type, const std::string& level,
                           const std::string& message, const std::string& id) {
  api_client::Event ev;
  ev.Start = ts::Now(systemClock());
  ev.UUID = id;
  ev.Host = frame().host;
  ev.Type = type;
  ev.Level = level;
  ev.Message = message;
  return ev;
}

// Step 1: the single-instance lock, unless a supervisor started the process.
void takeLock() {
  if (options::IsSupervisorChild()) {
    return;
  }
  Frame& f = frame();
  Status st = sys::locking::LockProcess(Opts().lock_dir, fmt::format("{}_{}", f.program, f.host));
  if (!st) {
    (void)writeAll(STDERR_FILENO,
                   fmt::format("another instance appears to be running\n{}\n", st.error()));
    exitNow(5);
  }
}

void writeStartLine() {
  const Frame& f = frame();
  const Options& o = Opts();
  const std::string subsampling =
      o.capture_subsampling != 0 ? fmt::format("subsampling 2**{}, ", o.capture_subsampling) : "";
  log::Printf(
      "{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} "
      "maxDigestSlots={}, {}sending to {} and {}",
      f.program, f.version, o.capture_mode, o.num_procs, f.host, GetSettings().bindingDescription,
      detail::ipv6Text(queryagent::SupportIPv6().text(), GetSettings().supportIPv6), o.max_conn,
      o.max_query_slots, subsampling, detail::listText(o.aggr_uri.items()),
      config::redactURLPassword(o.api_uri));
}

void reportConfig() {
  const Frame& f = frame();
  api_client::ConfigElems elems = api_client::configElems(config::Global().CurrentConfig());
  api_client::CallResult r = f.client->Agents.ReportConfig(f.host, f.program, elems);
  if (!r.status) {
    log::Warnf("can't report config to API: {}", r.status.error());
  }
}

// Step 6: the query log and its once-a-second flusher.
void openQueryLog() {
  const std::string& path = dbagent::Opts().query_log;
  if (path.empty()) {
    return;
  }
  Result<std::shared_ptr<dbagent::QueryLog>> log =
      dbagent::QueryLog::Open(path, Opts().query_log_buffer_size);
  if (!log) {
    log::Warnf("couldn't open {} to log queries", path);
    return;
  }
  std::shared_ptr<dbagent::QueryLog> writer = *log;
  frame().queryLog = writer;
  dbagent::SetQueryLogWriter(writer);
  signals::AddExitFlush([writer] { (void)writer->Flush(); });
  std::shared_ptr<polytick::Subscriber> sub = frame().oneSec->Subscribe("CsvWriter");
  goPlainTask("CsvWriter", [writer, sub] {
    while (sub->C().recv()) {
      (void)writer->Flush();
    }
    (void)writer->Flush();
    sub->Unsubscribe();
  });
}

void startIpcConnector() {
  Frame& f = frame();
  queryagent::MetricsLinkOptions link;
  link.run_dir = Opts().run_dir;
  link.metrics_agent_name = Opts().metrics_agent_name;
  link.host_id = f.host;
  std::shared_ptr<common::QuerySampleChan> samples = f.samples;
  std::shared_ptr<Chan<bool>> quit = f.quitSendSamples;
  GoRobust("connectToMetrics", [samples, quit, link] {
    queryagent::ConnectToMetrics(samples, quit, link, nullptr,
                                 queryagent::connectMetricsExitRequest(),
                                 std::make_shared<common::TableCheckin>());
  });
}

void startTasks(const detail::RunHooks& hooks) {
  Frame& f = frame();
  const Options& o = Opts();
  const dbagent::Options& d = dbagent::Opts();

  // Step 9.
  f.stats = std::make_shared<Chan<telemetry::Sample>>(kStatsCapacity);
  if (!o.disable_sampling) {
    f.samples = std::make_shared<common::QuerySampleChan>(kQueryEventsCapacity / 10);
  }
  if (!f.dryRun || f.samples) {
    f.quitSendSamples = std::make_shared<Chan<bool>>(1);
  }
  if (f.dryRun && f.samples) {
    goPlainTask("samplesDrain", [samples = f.samples, quit = f.quitSendSamples] {
      while (samples->recv()) {
      }
      quit->close();
    });
  }
  // Step 10.
  if (!f.dryRun) {
    startIpcConnector();
  }
  // Step 11.
  f.quitSendAgg = std::make_shared<Done>();
  f.watchdogQuit = std::make_shared<Done>();
  f.quitSampleStats = std::make_shared<Done>();
  f.metricsFlushed = std::make_shared<Done>();
  // Step 12.
  if (!f.dryRun) {
    GoRobust("SendLoop", [token = o.api_token] {
      tickerTask("SendLoop", "", [&](polytick::TickQueue& ticks, checkin::State*) {
        checkin::SendLoop(token, frame().host, ticks);
      });
    });
    GoRobust("GetApiTraffic", [] {
      tickerTask("GetApiTraffic", "GetApiTraffic",
                 [](polytick::TickQueue& ticks, checkin::State* state) {
                   sys::apitraffic::GetApiTraffic(*frame().stats, frame().host,
                                                  AgentNameForMetrics(), ticks, *state);
                 });
    });
  }
  // Step 13.
  initFeatures(f.oneSec.get());
  // Step 14.
  if (!o.block_fanout && !mayRunOnSeveralCpus()) {
    // On one CPU the metrics task is the fan-out's waiting reader and does its work itself: it
    // reads the decoders' queue and offers the sample selection its copies (see SampleMetrics).
    // A fan-out task in between would cost two context switches for every batch of events.
    f.fanOut = {std::shared_ptr<queryagent::EventChan>(std::shared_ptr<void>(), &QueryEvents()),
                std::make_shared<queryagent::EventChan>(kQueryEventsCapacity)};
    f.metricsFansOut = true;
  } else {
    queryagent::FanOutOutputs fan =
        o.block_fanout ? queryagent::FanOut(QueryEvents(), kQueryEventsCapacity, 2, 0)
                       : queryagent::FanOut(QueryEvents(), kQueryEventsCapacity, 1, 1);
    f.fanOut = fan.outputs;
    keep(std::move(fan.task));
  }
  // Step 15.
  f.droppedSamples =
      std::make_shared<Chan<dbagent::SampleDigestCodes>>(static_cast<size_t>(o.digest_queue_size));
  if (d.enable_query_tags) {
    f.queryTags = std::make_shared<Chan<dbagent::QueryTag>>(kQueryTagsCapacity);
    GoRobust("ProcessTags", [] {
      tickerTask("ProcessTags", "ProcessTags", [](polytick::TickQueue& ticks, checkin::State*) {
        static dbagent::ResultLogger reporter;
        dbagent::TagTaskSettings settings;
        settings.hostId = frame().host;
        settings.dryRun = frame().dryRun;
        settings.maxTagSlots = dbagent::Opts().max_tag_slots;
        dbagent::ProcessTags(*frame().queryTags, ticks, frame().clientShare, reporter,
                             frame().program, frame().stats.get(), settings);
      });
    });
    log::Printf("Query Tags enabled");
  }
  if (hooks.analyticsPause > Duration{0}) {
    // A test's slow analytics: the metrics task's input stops for a while after a number of
    // events, as a busy machine may hold it, while the capture goes on filling the queues.
    auto slowed = std::make_shared<queryagent::EventChan>(kQueryEventsCapacity);
    goPlainTask("slowAnalytics", [in = f.fanOut[0], slowed, after = hooks.analyticsPauseAfter,
                                  pause = hooks.analyticsPause] {
      uint64_t n = 0;
      while (std::optional<proto::query::QueryEventPtr> e = in->recv()) {
        if (n++ == after) {
          std::this_thread::sleep_for(pause);
        }
        (void)slowed->send(std::move(*e));  // never false: only this task closes `slowed`
      }
      slowed->close();
    });
    f.fanOut[0] = slowed;
  }
  // Step 16.
  // The readers behind the fan-out take whole batches on one CPU (batchOnOneCpu).
  GoRobust("SampleMetrics", [] {
    (void)batchOnOneCpu();
    tickerTask(
        "SampleMetrics", "SampleMetrics", [](polytick::TickQueue& ticks, checkin::State* state) {
          std::shared_ptr<polytick::Subscriber> minute =
              frame().minuteTicker->Subscribe("SampleMetrics");
          Frame& fr = frame();
          dbagent::SampleMetrics(*fr.fanOut[0], *fr.stats, ticks, minute->C(), {},
                                 fr.queryTags.get(), fr.clientShare, state, metricsSettings(),
                                 fr.metricsFansOut ? fr.fanOut[1].get() : nullptr);
          minute->Unsubscribe();
        });
  });
  GoRobust("TrackSamplesDigests", [] {
    (void)batchOnOneCpu();
    tickerTask("TrackSamplesDigests", "TrackSamplesDigests",
               [](polytick::TickQueue& ticks, checkin::State*) {
                 queryagent::TrackSamplesDigests(frame().clientShare, *frame().droppedSamples,
                                                 ticks, *frame().stats, counterSettings());
               });
  });
  GoRobust("SampleStats", [] {
    (void)batchOnOneCpu();
    Frame& fr = frame();
    std::shared_ptr<checkin::State> state = checkin::Start("SampleStats");
    checkin::runWithState(*state, [&] {
      std::shared_ptr<polytick::Subscriber> sub = fr.oneSec->Subscribe("DigestQueue");
      Result<std::shared_ptr<queries::DigestQueue>> q = queries::NewDigestQueue(
          Opts().digest_queue_size, Opts().max_query_slots,
          static_cast<int>(Opts().query_obfuscation), &fr.client->Queries, sub);
      if (!q) {
        throw Panic(q.error().text());
      }
      dbagent::SampleStats(*fr.fanOut[1], q->get(), fr.samples.get(), fr.droppedSamples.get(),
                           false);
      // The sender sends what it still holds at its next tick once the queue is closed; the
      // subscription is withdrawn only after that (or after a short grace), so that the last
      // digests are not lost. When every digest has gone already there is nothing to wait for:
      // the subscription ends now and the sender with it, instead of at the next whole second.
      if ((*q)->AllSent()) {
        sub->Unsubscribe();
      }
      (*q)->Close();
      (void)(*q)->WaitSender(SteadyClock::now() + kDigestSenderGrace);
      sub->Unsubscribe();
      fr.quitSampleStats->close();
    });
  });
  f.connectionEvents = std::make_shared<Chan<ConnectionState>>(kConnectionEventCapacity);
  GoRobust("SampleSnifferEvents", [] {
    tickerTask("SampleSnifferEvents", "SampleSnifferEvents",
               [](polytick::TickQueue& ticks, checkin::State*) {
                 queryagent::SampleSnifferEvents(*frame().connectionEvents, ticks, *frame().stats,
                                                 counterSettings());
               });
  });
  f.loginEventsDone = std::make_shared<Done>();
  f.loginEvents = std::make_shared<queryagent::LoginEvents>(kLoginEventsCapacity);
  queryagent::SetLoginEvents(f.loginEvents);
  GoRobust("SampleLoginFailureEvents", [] {
    tickerTask("SampleLoginFailureEvents", "SampleLoginFailureEvents",
               [](polytick::TickQueue& ticks, checkin::State*) {
                 queryagent::SampleLoginFailureEvents(ticks, *frame().stats, counterSettings(),
                                                      frame().loginEventsDone.get());
               });
  });
  // Step 17.
  if (f.dryRun) {
    goPlainTask("statsDrain", [stats = f.stats] {
      while (stats->recv()) {
      }
    });
  } else if (hooks.sendToAggregator) {
    GoRobust("SendToAggregator",
             [send = hooks.sendToAggregator] { send(*frame().stats, frame().quitSendAgg.get()); });
  } else {
    GoRobust("SendToAggregator", [] {
      common::aggregator::SendToAggregator(Opts().aggr_uri.items(), Opts().aggr_bin_proto,
                                           AgentNameForMetrics(), *frame().stats,
                                           frame().quitSendAgg.get());
    });
  }
}

// The settings every sniffer gets from the frame before its run.
void prepareSniffer(capture::Sniffer& s) {
  s.options.reportIncompletePayload = ReportIncompletePayload();
  s.options.syncMode = GetSettings().captureMode;
  s.options.ConnectionEvent = frame().connectionEvents.get();
  s.options.streamLengthLimit = static_cast<uint32_t>(GetSettings().streamLengthLimit);
}

uint8_t subsamplingExponent() { return static_cast<uint8_t>(Opts().capture_subsampling); }

// A capture file or the capture helper, on the main flow.
void runSingleSniffer(capture::SnifferResult made, const char* failure) {
  if (!made) {
    log::Fatalf("{}: {}", failure, made.error().text());
  }
  Frame& f = frame();
  f.sniffers.push_back(std::move(*made));
  capture::Sniffer& s = *f.sniffers.back();
  prepareSniffer(s);
  (void)checkin::Update("sniffer.Run", checkin::kStarted, "");
  s.Run(Opts().max_conn);
  (void)checkin::Update("sniffer.Run", checkin::kExited, "");
  // The source ended by itself, however fast it was read: the end waits for the work, not for
  // the clock. Connection tasks still held up by a slow pipeline send their last events first.
  s.WaitConnectionTasks();
}

// The packet counter of one device; it starts counting once the sniffer's run registered it.
void startPacketCounter(const std::string& device, capture::Sniffer& sniffer,
                        capture::SnifferStatsSource& source, bool hostTotals) {
  const std::string name = "SamplePacketStats-" + telemetry::ScrubMetricNameComponent(device);
  GoRobust(name, [name, device, &sniffer, &source, hostTotals] {
    tickerTask(name, name, [&](polytick::TickQueue& ticks, checkin::State*) {
      while (!sniffer.registered.isClosed()) {
        if (selectReady({&sniffer.registered, &ticks}) == 0) {
          break;
        }
        if (ticks.isClosed()) {
          return;
        }
        (void)ticks.tryRecv();
      }
      queryagent::SamplePacketStats(device, source, ticks, *frame().stats, hostTotals,
                                    counterSettings());
    });
  });
}

void sendIPv6Failure(const std::string& error) {
  Frame& f = frame();
  const std::string message =
      fmt::format("could not sniff IPv6 traffic on {}: {}", f.program, error);
  goPlainTask("IPv6Event", [message] {
    Result<std::string> id = uuid::Rand();
    api_client::Event ev = newEvent("IPv6 capture failed", "warn", message, id ? *id : "");
    api_client::CallResult r = frame().client->Events.Create(ev);
    if (!r.status) {
      log::Warnf("can't send event to API: {}", r.status.error());
    }
  });
}

std::string devicesText(const std::vector<devices::Netdevice>& list) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const devices::Netdevice& d : list) {
    texts.push_back(d.String());
  }
  return detail::listText(texts);
}

// The live capture: every kept device gets a sniffer; all but the last run on tasks of their own,
// the last on the calling flow. Returns once every capture has ended.
void liveCapture(const detail::RunHooks& hooks) {
  Frame& f = frame();
  const Options& o = Opts();
  const Settings& settings = GetSettings();
  std::optional<std::string> ipv6Error;
  std::vector<devices::Netdevice> kept;
  std::vector<std::unique_ptr<capture::Sniffer>> made;
  for (;;) {
    std::vector<devices::Netdevice> listed = hooks.listDevices(f.supportIPv6);
    log::Printf("Capture devices ({}) can be: {}", listed.size(), devicesText(listed));
    kept.clear();
    for (devices::Netdevice& d : listed) {
      if (!d.Err && !d.Binds.empty()) {
        kept.push_back(std::move(d));
      }
    }
    // No usable device, whether some were dropped or none was listed at all: a minute's pause,
    // so that a supervisor starts the agent again no sooner.
    if (kept.empty()) {
      log::Printf("No capture device matched binding={}", o.binding);
      if (!f.dryRun) {
        hooks.backOff(kMinute);
      }
      return;
    }
    if (kept.size() != listed.size()) {
      log::Printf("Capture devices ({}) will be: {}", kept.size(), devicesText(kept));
    }
    made.clear();
    bool retry = false;
    for (size_t i = 0; i < kept.size(); ++i) {
      log::Printf("creating {} sniffer agent for device {} of {}: {}", f.program, i + 1,
                  kept.size(), kept[i].String());
      capture::SnifferResult s = hooks.makeSniffer(kept[i], f.supportIPv6);
      if (!s) {
        if (i == 0 && s.error().IPv6issue && f.supportIPv6) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: {}",
                     s.error().text());
          f.supportIPv6 = false;
          ipv6Error = s.error().text();
          retry = true;
          break;
        }
        log::Fatalf("error creating sniffer: {}", s.error().text());
      }
      made.push_back(std::move(*s));
    }
    if (!retry) {
      break;
    }
  }

  const size_t n = made.size();
  std::vector<capture::Sniffer*> sniffers;
  for (std::unique_ptr<capture::Sniffer>& s : made) {
    sniffers.push_back(s.get());
    f.sniffers.push_back(std::move(s));
  }
  // The first device: the "Pcap" item, the feature mirroring it and the watchdog.
  f.pcapState = checkin::StartWithTimeout("Pcap", Duration{0});
  f.queryMetrics->MirrorCheckin(*f.pcapState);
  std::vector<std::string> watched;
  if (!o.capture_device.empty()) {
    watched.push_back(o.capture_device);
  }
  goPlainTask("Watchdog", [watched, desc = settings.bindingDescription, ipv6 = f.supportIPv6] {
    proto::tcp::sniffer::watchdog::Watchdog(watched, desc, ipv6, *frame().watchdogQuit,
                                            frame().pcapState, noTrafficCallback);
  });
  if (ipv6Error) {
    sendIPv6Failure(*ipv6Error);
  }
  for (size_t i = 0; i < n; ++i) {
    capture::Sniffer& s = *sniffers[i];
    prepareSniffer(s);
    f.statsSources.push_back(std::make_unique<capture::SnifferStatsSource>(s));
    startPacketCounter(kept[i].Name, s, *f.statsSources.back(), i == 0);
    if (i == 0) {
      (void)checkin::Update("sniffer.Run", checkin::kStarted, "");
    }
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    auto ended = std::make_shared<Done>();
    f.captureEnds.push_back(ended);
    goPlainTask("sniffer.Run", [&s = *sniffers[i], name = kept[i].Name, ended] {
      std::shared_ptr<polytick::Subscriber> sub =
          frame().oneSec->DrySubscribe("sniffer.Run." + name);
      s.Run(Opts().max_conn);
      ended->close();
      sub->Unsubscribe();
      std::this_thread::sleep_for(kForcedExitDelay);
      log::Println("Forcing exit from", name, "sniffer");
      exitNow(0);
    });
  }
  capture::Sniffer& last = *sniffers[n - 1];
  std::shared_ptr<polytick::Subscriber> sub =
      f.oneSec->DrySubscribe("sniffer.Run." + kept[n - 1].Name);
  last.Run(o.max_conn);
  (void)checkin::Update("sniffer.Run", checkin::kExited, "");
  sub->Unsubscribe();
  // The end of one run broke every other loop; no capture may send once QueryEvents is closed.
  for (const std::shared_ptr<Done>& ended : f.captureEnds) {
    ended->wait();
  }
}

void runCapture(TcpConnectionHandlerFactory factory, const detail::RunHooks& hooks) {
  const Frame& f = frame();
  const Options& o = Opts();
  const Settings& s = GetSettings();
  if (!o.dump_file.empty()) {
    log::Printf("creating {} sniffer agent for file: {}", f.program, o.dump_file);
    runSingleSniffer(
        capture::NewTcpDumpSniffer(o.dump_file, o.binding, s.supportIPv6,
                                   static_cast<int>(o.vlan_level), static_cast<int>(o.vlan_id),
                                   true, subsamplingExponent(), std::move(factory)),
        "error creating sniffer");
    return;
  }
  if (!o.pcap_helper.empty() && s.pcapHelper) {
    log::Printf("creating {} sniffer agent with pcap helper: {}", f.program, o.pcap_helper);
    runSingleSniffer(
        capture::NewTcpDumpHelper(*s.pcapHelper, o.binding, o.capture_buflen,
                                  static_cast<int32_t>(o.capture_snaplen), s.supportIPv6,
                                  static_cast<int>(o.vlan_level), static_cast<int>(o.vlan_id), true,
                                  subsamplingExponent(), std::move(factory)),
        "error running helper");
    return;
  }
  liveCapture(hooks);
}

void startGuard() {
  goPlainTask("shutdownGuard", [] {
    std::this_thread::sleep_for(kGuardDelay);
    std::vector<std::string> names;
    for (const auto& [name, dropped] : frame().oneSec->DroppedDetails()) {
      (void)dropped;
      if (name != "ticker") {
        names.push_back(name);
      }
    }
    log::Printf("{}", detail::guardLine(frame().program, frame().version, names));
    exitNow(0);
  });
}

void shutdown() {
  Frame& f = frame();
  QueryEvents().close();        // 1
  f.watchdogQuit->close();      // 2
  f.connectionEvents->close();  // 3
  f.quitSampleStats->wait();    // 4
  f.droppedSamples->close();    // 5
  if (f.samples) {              // 6
    f.samples->close();
  }
  queryagent::connectMetricsExitRequest().close();  // 7
  if (f.quitSendSamples) {                          // 8
    (void)f.quitSendSamples->recv();
  }
  f.loginEvents->close();     // 9
  f.loginEventsDone->wait();  // 10
  // The metrics task sends what it counted after its last tick at the first tick after the end
  // of its events; the ticker runs until then.
  f.metricsFlushed->wait();
  f.oneSec->Stop();             // 11
  startGuard();                 // 12
  f.oneSec->FinishCh().wait();  // 13
  f.stats->close();
  if (!f.dryRun) {  // 14
    f.quitSendAgg->wait();
  }
  log::Printf("{} version {} exiting main", f.program, f.version);  // 15
  if (f.queryLog) {
    (void)f.queryLog->Flush();
    (void)f.queryLog->Close();
  }
}

}  // namespace

Chan<proto::query::QueryEventPtr>& QueryEvents() {
  static auto* events = new Chan<proto::query::QueryEventPtr>(kQueryEventsCapacity);
  return *events;
}

namespace {
// Made before the entry point runs.
[[maybe_unused]] const bool kQueryEventsMade = (QueryEvents(), true);
}  // namespace

void GoRobust(const std::string& name, std::function<void()> fn) {
  keep(respawner::GoRobust(name, GetSettings().runOptions, std::move(fn)));
}

void initFeatures(polytick::Ticker* ticker) {
  Frame& f = frame();
  f.queryMetrics = features::Register("Query Metrics", "On-host query metrics");
  f.queryMetrics->SetState(features::Initializing);
  f.querySamples = features::Register("Query Samples", "Query samples");
  f.querySamples->SetState(Opts().disable_sampling ? features::Disabled : features::Ok);
  if (ticker == nullptr) {
    return;
  }
  GoRobust("FeatureSendLoop", [ticker] {
    std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("FeatureSendLoop");
    features::SendLoop(frame().program, frame().host, frame().client->Agents, sub->C());
    sub->Unsubscribe();
  });
}

void noTrafficCallback() {
  Frame& f = frame();
  if (f.dryRun) {
    return;
  }
  std::string sent;
  Result<std::string> id = uuid::Rand();
  if (id) {
    api_client::Event ev =
        newEvent("No TCP Captured", "info",
                 fmt::format("{} has not sniffed traffic for the past {} minutes; restarting",
                             f.program, kNoTrafficMinutes),
                 *id);
    api_client::CallResult r = f.client->Events.Create(ev);
    if (r.status) {
      sent = *id;
    } else {
      log::Warnf("can't send event to API: {}", r.status.error());
    }
  }
  if (f.pcapState) {
    f.pcapState->Error(sent);
  }
  checkin::Send(f.host);
}

void RunSnifferAgent(TcpConnectionHandlerFactory handlerFactory) {
  detail::RunHooks hooks = detail::realRunHooks(handlerFactory);
  detail::runSnifferAgent(std::move(handlerFactory), hooks);
}

namespace detail {

RunHooks realRunHooks(TcpConnectionHandlerFactory handlerFactory) {
  RunHooks h;
  h.listDevices = [](bool supportIPv6) {
    return devices::GetCaptureDevices(Opts().capture_device, Opts().binding, supportIPv6, false);
  };
  h.makeSniffer = [factory = std::move(handlerFactory)](const devices::Netdevice& device,
                                                        bool supportIPv6) {
    const Options& o = Opts();
    return capture::NewTcpConnectionSniffer(
        device, static_cast<int32_t>(o.capture_buflen), static_cast<int32_t>(o.capture_snaplen),
        static_cast<int32_t>(o.capture_timeout), supportIPv6, static_cast<int>(o.vlan_level),
        static_cast<int>(o.vlan_id), true, static_cast<uint8_t>(o.capture_subsampling), factory);
  };
  h.backOff = [](Duration d) { std::this_thread::sleep_for(d); };
  return h;
}

void runSnifferAgent(TcpConnectionHandlerFactory handlerFactory, const RunHooks& hooks) {
  Frame& f = frame();
  config::Config& cfg = config::Global();
  f.program = cfg.Name;
  f.version = cfg.Version.text();
  f.host = dbagent::Opts().host_id;
  f.dryRun = dbagent::Opts().dry_run;
  f.supportIPv6 = GetSettings().supportIPv6;
  f.client = GetSettings().apiClient;
  f.clientShare = queryagent::processClient(f.client);
  dbagent::SetDisableTagging(dbagent::Opts().disable_tagging);

  takeLock();                                  // 1
  f.oneSec = polytick::New(kSecond, kSecond);  // 2
  f.minuteTicker = polytick::New(Duration{-1}, kMinute);
  if (hooks.onTicker) {
    hooks.onTicker(*f.oneSec);
  }
  writeStartLine();            // 3
  goPlainTask("signals", [] {  // 4
    api_client::Client* client = frame().client;
    const uint64_t host = frame().host;
    signals::HandleStandardSignals(
        [client, host](const std::string& message) {
          checkin::SendShutdownEvent(client, host, message);
        },
        frame().program, frame().version);
  });
  if (Opts().fetch_config) {  // 5
    reportConfig();
  }
  openQueryLog();                   // 6
  if (!Opts().profiling.empty()) {  // 7
    goPlainTask("profiler", [] {
      Status st = prof::Profile(frame().client, frame().host, frame().program, Opts().profiling);
      log::Println(st ? std::string("<nil>") : st.error().text());
    });
  }
  checkin::Setup(f.program, f.version, cfg.BuildVersion, f.client);  // 8
  if (!f.dryRun) {
    checkin::Send(f.host);
    checkin::SendStartupEvent(f.client, f.host, f.program, f.version);
  }
  startTasks(hooks);                             // 9 to 17
  runCapture(std::move(handlerFactory), hooks);  // 18
  shutdown();
}

std::string guardLine(const std::string& program, const std::string& version,
                      const std::vector<std::string>& stillSubscribed) {
  if (stillSubscribed.empty()) {
    return fmt::format("{} version {} exiting main. SendToAggregator didn't exit.", program,
                       version);
  }
  return fmt::format("{} version {} exiting main. Some tickers didn't exit: {}", program, version,
                     listText(stillSubscribed));
}

std::string ipv6Text(const std::string& choice, bool supportIPv6) {
  return fmt::format("{}{}", choice == "auto" ? "auto->" : "",
                     supportIPv6 ? "enabled" : "disabled");
}

std::string listText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace detail

}  // namespace bm::snifferagent
