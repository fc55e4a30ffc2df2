#include "agents/common/aggregator/aggregator.h"

#include <utility>

#include "core/aggregator/client.h"
#include "log/log.h"

namespace bm::common::aggregator {

namespace core = bm::aggregator;

namespace {

// An empty write through a fresh client: a Unix entry must accept a connection; a UDP entry only
// has to resolve and take a datagram, which works whether or not anything listens.
Status probe(const std::string& uri, const ChooserOptions& opts) {
  core::ClientOptions co;
  co.timeout = opts.timeout;
  auto client = core::NewClient("auto", uri, co);
  if (!client) {
    return Err(client.error());
  }
  core::WriteResult r = (*client)->Write("");
  (void)(*client)->Close();  // a probe's close has nothing to report
  return r.err;
}

}  // namespace

Status CheckAggregatorUris(const std::vector<std::string>& uris, bool binary) {
  if (binary) {
    return Ok();
  }
  for (const std::string& uri : uris) {
    if (!uri.empty() && uri[0] == '/') {
      return Err("plain over unix socket not yet supported");
    }
  }
  return Ok();
}

namespace {

void choose(const std::vector<std::string>& uris, bool binary, std::string_view name,
            Chan<telemetry::Sample>& stats, Done* done, const ChooserOptions& opts) {
  if (Status st = CheckAggregatorUris(uris, binary); !st) {
    log::Fatalln(st.error().text());
  }
  polytick::TickClock& clock = opts.clock != nullptr ? *opts.clock : polytick::realTickClock();
  const SteadyTime start = clock.steadyNow();
  Done never;  // the retry sleep has nothing to cut it short
  for (const std::string& uri : uris) {
    while (true) {
      if (opts.on_probe) {
        opts.on_probe(uri);
      }
      Status st = probe(uri, opts);
      if (st) {
        log::Printf("Using aggregator URI {}", uri);
        // The plain line writer: the senders' lines carry no level and are written at any level.
        const log::Logger plain = log::plainLogger();
        core::SenderOptions so;
        so.clock = &clock;
        so.timeout = opts.timeout;
        if (binary) {
          core::SendFramesToAggregator(stats, done, uri, name, &plain, so);
        } else {
          core::SendToAggregator(stats, done, uri, name, &plain, so);
        }
        return;
      }
      if (st.error() == core::ErrSocketTypeNotSupported() ||
          clock.steadyNow() - start >= kProbeWindow) {
        log::Printf("Ignoring aggregator URI {}: {}", uri, st.error().text());
        break;
      }
      (void)clock.sleepUntil(clock.steadyNow() + kProbeRetry, never);  // `never` is never ready
    }
  }
  log::Fatalln("No valid aggregator URIs");
}

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, bool binary, std::string_view name,
                      Chan<telemetry::Sample>& stats, Done* done, const ChooserOptions& opts) {
  checkin::Table& table = opts.checkin != nullptr ? *opts.checkin : checkin::processTable();
  std::shared_ptr<checkin::State> state = table.Start("aggregator.SendToAggregator");
  checkin::runWithState(*state, [&] { choose(uris, binary, name, stats, done, opts); });
}

}  // namespace bm::common::aggregator
