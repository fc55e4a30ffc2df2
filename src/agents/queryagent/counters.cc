#include "agents/queryagent/counters.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/queryagent/event_sender.h"
#include "agents/queryagent/ratedetector/ratedetector.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace bm::queryagent {

namespace {

using dbagent::SampleDigestState;
using proto::tcp::sniffer::ConnectionState;

// What woke a counter: a tick (in `tick`), items on its queue, or the end of the ticks.
enum class Wake { kTick, kItems, kEnd };

// Waits on the ticks first, then on `queue` (none: the ticks alone). The caller takes the items.
template <class T>
Wake nextWake(polytick::TickQueue& ticks, Chan<T>* queue, std::optional<Time>& tick) {
  for (;;) {
    const int which = queue != nullptr ? selectReady({&ticks, queue}) : selectReady({&ticks});
    if (which == 0) {
      tick = ticks.tryRecv();
      if (tick) {
        return Wake::kTick;
      }
      if (ticks.drained()) {
        return Wake::kEnd;
      }
      continue;  // cannot happen with one reader; look again
    }
    return Wake::kItems;
  }
}

// Takes what is queued now, at most one queue's worth so that a busy writer cannot hold the
// batch open. 0 only once the queue is closed and drained.
template <class T>
size_t takeBatch(Chan<T>& queue, std::vector<T>& batch) {
  batch.clear();
  return queue.recvAll(batch, queue.capacity());
}

void publish(Chan<telemetry::Sample>& stats, const CounterSettings& settings, Time tick,
             telemetry::PointMap points) {
  if (settings.dryRun) {
    return;
  }
  // A closed queue has no reader left; the counting goes on until the inputs end.
  (void)stats.send(telemetry::Sample(settings.hostId, static_cast<ts::Ts>(tick.unixSeconds()),
                                     std::move(points)));
}

std::string agentPrefix(const CounterSettings& settings) { return "agents." + settings.agentName; }

constexpr std::string_view kHighRateMessage =
    "High distinct query rate detected at ~{:.1f} new queries / sec. The digest level has been "
    "increased in the agent to limit the number of distinct queries. Please contact Brindlemoor "
    "for support.";

void failedRateEvent(const std::string& message, const Error& error) {
  log::Warn("Failed to send high distinct query rate event:", error);
  log::Println(message);
}

// The event of a raised digest level; the send runs on a side thread.
void sendHighRateEvent(const std::shared_ptr<api_client::Client>& client,
                       const CounterSettings& settings, const std::string& metric, double rate,
                       const Clock& clock) {
  std::string message = fmt::format(fmt::runtime(kHighRateMessage), rate);
  Result<std::string> id = uuid::Rand();
  if (!id) {
    failedRateEvent(message, id.error());
    return;
  }
  api_client::Event ev;
  ev.Start = ts::Now(clock);
  ev.UUID = std::move(*id);
  ev.Host = settings.hostId;
  ev.Type = "High Distinct Query Rate";
  ev.Metric = metric;
  ev.Level = "warn";
  ev.Message = std::move(message);
  (void)SendEventAsync(client, std::move(ev), [](const api_client::Event& e, const Error& err) {
    failedRateEvent(e.Message, err);
  });
}

}  // namespace

void TrackSamplesDigests(const std::shared_ptr<api_client::Client>& client,
                         Chan<dbagent::SampleDigestCodes>& droppedSamples,
                         polytick::TickQueue& ticks, Chan<telemetry::Sample>& stats,
                         const CounterSettings& settings, const Clock& clock) {
  TrackSamplesDigests(client, droppedSamples, ticks, stats, settings, clock,
                      digestLevelFor(settings.agentName));
}

void TrackSamplesDigests(const std::shared_ptr<api_client::Client>& client,
                         Chan<dbagent::SampleDigestCodes>& droppedSamples,
                         polytick::TickQueue& ticks, Chan<telemetry::Sample>& stats,
                         const CounterSettings& settings, const Clock& clock,
                         std::optional<DigestLevel> level) {
  const std::string prefix = agentPrefix(settings) + ".";
  std::array<std::string, dbagent::kSampleDigestStates> names;
  for (int i = 0; i < dbagent::kSampleDigestStates; ++i) {
    names[i] = prefix +
               std::string(dbagent::sampleDigestStateName(static_cast<SampleDigestState>(i))) +
               ".tput";
  }
  const std::string avg_name = prefix + "digests.avg_tput";
  const std::string high_name = prefix + "digests.high_rate";

  std::array<uint64_t, dbagent::kSampleDigestStates> counts{};
  ratedetector::Detector detector = ratedetector::Detector::New(settings.maxAvgDigestRate, clock);
  std::vector<dbagent::SampleDigestCodes> batch;
  batch.reserve(droppedSamples.capacity());
  std::optional<Time> tick;
  // Adds the runs of `batch`, all queued by `now`.
  auto count = [&](Time now) {
    uint64_t newDigests = 0;
    for (const dbagent::SampleDigestCodes& run : batch) {
      const auto code = static_cast<uint8_t>(run.state);
      if (code < dbagent::kSampleDigestStates) {
        counts[code] += run.count;
      } else {
        for (uint32_t i = 0; i < run.count; ++i) {
          log::Warnln("Unknown Sample status sent to TrackSamplesDigests",
                      static_cast<unsigned>(code));
        }
      }
      newDigests += run.state == SampleDigestState::digests_sent ? run.count : 0;
    }
    // One reading for the whole batch, so one addition: the same as one per code.
    detector.Inc(static_cast<double>(newDigests), now);
  };
  for (;;) {
    const Wake wake = nextWake(ticks, &droppedSamples, tick);
    if (wake == Wake::kEnd) {
      return;
    }
    if (wake == Wake::kItems) {
      // One reading for the batch, taken before it: every code in it was queued by then.
      const Time now = clock.now();
      if (takeBatch(droppedSamples, batch) == 0) {
        return;
      }
      count(now);
      continue;
    }
    // Codes queued before the tick belong to the counts of the second it ends (a writer on one
    // CPU queues them without waking this task; see SampleStats). The rate detector takes them at
    // the clock's reading, as it takes codes that come just after a tick.
    batch.clear();
    if (droppedSamples.tryRecvAll(batch, droppedSamples.capacity()) != 0) {
      count(clock.now());
    }

    telemetry::PointMap points;
    points.reserve(dbagent::kSampleDigestStates + 2);
    for (int i = 0; i < dbagent::kSampleDigestStates; ++i) {
      points.set(names[i], static_cast<double>(counts[i]), 'd');
    }
    const double rate = detector.Rate();
    points.set(avg_name, rate, 'g');
    if (detector.HighRate()) {
      points.set(high_name, 1, 'g');
      if (settings.autolimitDigestRate && level && level->Increase && level->Increase()) {
        sendHighRateEvent(client, settings, avg_name, rate, clock);
        detector = ratedetector::Detector::New(settings.maxAvgDigestRate, clock);
      }
    }
    publish(stats, settings, *tick, std::move(points));
  }
}

void SampleSnifferEvents(Chan<ConnectionState>& connectionEvents, polytick::TickQueue& ticks,
                         Chan<telemetry::Sample>& stats, const CounterSettings& settings) {
  static constexpr std::array<std::string_view, 9> kCounters = {
      "open.syn",  "open.nosyn", "open.hint",     "close.fin", "close.rst",
      "close.lru", "close.hint", "close.decoder", "encrypted"};
  const std::string prefix = agentPrefix(settings) + ".connections.";
  std::array<std::string, kCounters.size()> names;
  for (size_t i = 0; i < kCounters.size(); ++i) {
    names[i] = prefix + std::string(kCounters[i]) + ".tput";
  }
  const std::string tracked_name = prefix + "tracked.count";

  std::array<uint64_t, kCounters.size() + 1> counts{};  // by code; slot 0 unused
  std::vector<ConnectionState> batch;
  batch.reserve(connectionEvents.capacity());
  std::optional<Time> tick;
  for (;;) {
    const Wake wake = nextWake(ticks, &connectionEvents, tick);
    if (wake == Wake::kEnd) {
      return;
    }
    if (wake == Wake::kItems) {
      if (takeBatch(connectionEvents, batch) == 0) {
        return;
      }
      for (const ConnectionState state : batch) {
        const auto code = static_cast<uint8_t>(state);
        if (code >= 1 && code <= kCounters.size()) {
          ++counts[code];
        }
      }
      continue;
    }
    telemetry::PointMap points;
    points.reserve(kCounters.size() + 1);
    for (size_t i = 0; i < kCounters.size(); ++i) {
      points.set(names[i], static_cast<double>(counts[i + 1]), 'd');
    }
    // Unsigned arithmetic, as the totals are: more closes than opens wraps around.
    const uint64_t tracked = counts[1] + counts[2] + counts[3] - counts[4] - counts[5] - counts[6] -
                             counts[7] - counts[8];
    points.set(tracked_name, static_cast<double>(tracked), 'g');
    publish(stats, settings, *tick, std::move(points));
  }
}

void SamplePacketStats(const std::string& device, PacketStatsSource& sniffer,
                       polytick::TickQueue& ticks, Chan<telemetry::Sample>& stats,
                       bool sendHostTotals, const CounterSettings& settings,
                       dbstatus::Status& status) {
  const std::string prefix =
      "agents.all.libpcap." + telemetry::ScrubMetricNameComponent(device) + ".";
  while (std::optional<Time> tick = ticks.recv()) {
    PacketStatsAnswer answer = sniffer.GetPacketStats();
    if (answer.endOfData) {
      return;
    }
    if (answer.error || !answer.stat) {
      log::Warnln("PacketStats: ", answer.error ? *answer.error : Error("no statistics"));
      continue;
    }
    const proto::pcap::stat::Stat& st = *answer.stat;
    telemetry::PointMap points;
    points.reserve(7 + st.DecodeErr.size());
    points.set(prefix + "packets_received.tput", st.Received, 'd');
    points.set(prefix + "packets_captured.tput", st.Captured, 'd');
    points.set(prefix + "packets_dropped.tput", st.Dropped, 'd');
    points.set(prefix + "packets_ifdropped.tput", st.IfDropped, 'd');
    for (const auto& [name, count] : st.DecodeErr) {
      std::string point = prefix;
      point.append("packets_decerr_").append(name).append(".tput");
      points.set(std::move(point), count, 'd');
    }
    points.set(prefix + "connections_tracked.count", st.ConnTracked, 'g');
    if (sendHostTotals && status.IsAlive()) {
      const ByteTotals totals = sniffer.GetGlobalStats();
      const auto scale = static_cast<double>(settings.subsamplingScale);
      points.set("host.status.bytes_received",
                 static_cast<double>(totals.totalRequestBytes) * scale, 'd');
      points.set("host.status.bytes_sent", static_cast<double>(totals.totalResponseBytes) * scale,
                 'd');
    }
    publish(stats, settings, *tick, std::move(points));
  }
}

void SampleLoginFailureEvents(polytick::TickQueue& ticks, Chan<telemetry::Sample>& stats,
                              const CounterSettings& settings, Done* loginEventsDone) {
  uint64_t blocked = 0;
  uint64_t failure = 0;
  uint64_t other = 0;
  std::vector<LoginEvent> batch;
  std::optional<Time> tick;
  for (;;) {
    // Looked up on every wait, as the frame may install the queue later.
    const std::shared_ptr<LoginEvents> events = GetLoginEvents();
    const Wake wake = nextWake(ticks, events.get(), tick);
    if (wake == Wake::kEnd) {
      return;
    }
    if (wake == Wake::kItems) {
      if (takeBatch(*events, batch) == 0) {
        clearLoginEvents(events.get());
        if (loginEventsDone != nullptr) {
          loginEventsDone->close();
        }
        return;
      }
      for (const LoginEvent e : batch) {
        if (e == LoginEvent::Blocked) {
          ++blocked;
        } else if (e == LoginEvent::Failure) {
          ++failure;
        } else {
          ++other;
        }
      }
      continue;
    }
    telemetry::PointMap points;
    points.reserve(3);
    points.set("host.auth.blocked.tput", static_cast<double>(blocked), 'g');
    points.set("host.auth.failure.tput", static_cast<double>(failure), 'g');
    points.set("host.auth.other.tput", static_cast<double>(other), 'g');
    publish(stats, settings, *tick, std::move(points));
    blocked = failure = other = 0;
  }
}

void SampleSynResponseEvents(Chan<Duration>& synResponses, polytick::TickQueue& ticks,
                             Chan<telemetry::Sample>& stats, const CounterSettings& settings) {
  uint64_t count = 0;
  double micros = 0;
  std::vector<Duration> batch;
  batch.reserve(synResponses.capacity());
  std::optional<Time> tick;
  for (;;) {
    const Wake wake = nextWake(ticks, &synResponses, tick);
    if (wake == Wake::kEnd) {
      return;
    }
    if (wake == Wake::kItems) {
      if (takeBatch(synResponses, batch) == 0) {
        return;
      }
      for (const Duration d : batch) {
        ++count;
        micros += d.count() <= 0 ? 1.0 : static_cast<double>(d.count()) / 1000.0;
      }
      continue;
    }
    telemetry::PointMap points;
    points.reserve(2);
    points.set("host.connections.tput", static_cast<double>(count), 'g');
    points.set("host.connections.time_us", micros, 'g');
    publish(stats, settings, *tick, std::move(points));
    count = 0;
    micros = 0;
  }
}

}  // namespace bm::queryagent
