#include "agents/queryagent/connect_metrics.h"

#include <fmt/format.h>

#include <vector>

#include "core/base/mutex.h"
#include "core/base/select.h"
#include "core/gob/records.h"
#include "core/text/path.h"
#include "log/log.h"

namespace bm::queryagent {

void ExitRequestSlot::store(std::shared_ptr<Done> request) {
  std::lock_guard<bm::Mutex> lock(mu_);
  request_ = std::move(request);
  if (closed_ && request_) {
    (void)request_->close();  // the frame asked before the link existed
  }
}

void ExitRequestSlot::close() {
  std::lock_guard<bm::Mutex> lock(mu_);
  closed_ = true;
  if (request_) {
    (void)request_->close();  // closing twice is harmless
  }
}

namespace {

// A conversation's failure line, when its cadence says one is due.
void warnFailure(common::WarningCadence& cadence, const char* what, const Error& err) {
  const long n = cadence.note();
  if (n == 1) {
    log::Warnln(what, err);
  } else if (n > 1) {
    log::Warnln(what, err, common::WarningCadence::countText(n));
  }
}

}  // namespace

ExitRequestSlot& connectMetricsExitRequest() {
  static ExitRequestSlot slot;
  return slot;
}

std::string metricsSocketPath(const MetricsLinkOptions& opts) {
  std::string dir = fmt::format("{}_{}", opts.metrics_agent_name, opts.host_id);
  return text::Join({opts.run_dir, dir, "ipc"});
}

common::CommFunc collectServerVars(std::shared_ptr<Chan<common::MetricAgentData>> server_vars,
                                   std::shared_ptr<common::Checkin> checkin, const Clock& clock) {
  // One cadence for every connection: a peer that fails each of them writes a line a minute.
  auto warnings = std::make_shared<common::WarningCadence>(clock);
  return [server_vars, checkin, warnings](const common::IpcConnPtr& conn,
                                          const common::MulticloseChan& /*restart*/) {
    // The restart signal is not watched: shutting the connection down ends the read.
    std::unique_ptr<common::CheckinState> state = checkin->Start("collectServerVars");
    state->Warn("");
    gob::MetricAgentDataDecoder dec(*conn);
    for (;;) {
      common::MetricAgentData d;
      Status st = dec.decode(d);
      if (!st) {
        state->Error(st.error().text());
        warnFailure(*warnings, "error reading server vars:", st.error());
        state->Exit();
        return common::kCommReconnect;
      }
      conn->noteRecord();
      if (d.Type != 0 && server_vars) {
        (void)server_vars->send(d);  // false only once the queue is closed: then it is dropped
      }
      state->Ok();
    }
  };
}

common::CommFunc forwardSamples(std::shared_ptr<common::QuerySampleChan> samples,
                                std::shared_ptr<common::Checkin> checkin, const Clock& clock) {
  auto warnings = std::make_shared<common::WarningCadence>(clock);
  return [samples, checkin, warnings](const common::IpcConnPtr& conn,
                                      const common::MulticloseChan& restart) {
    std::unique_ptr<common::CheckinState> state = checkin->Start("forwardSamples");
    state->Warn("");
    gob::QuerySampleEncoder enc;  // a fresh stream: the definitions go out again
    for (;;) {
      // The restart signal first, so a busy samples queue never hides it.
      int which = selectReady({&restart->Ch, samples.get()});
      if (which == 0) {
        state->Exit();
        return common::kCommReconnect;
      }
      std::optional<common::QuerySamplePtr> sample = samples->tryRecv();
      if (!sample) {
        if (samples->drained()) {
          state->Exit();
          return common::kCommStopAll;
        }
        continue;  // another reader took it
      }
      if (!*sample) {
        continue;  // nothing to send
      }
      Status st = conn->writeAll(enc.encode(**sample));
      if (!st) {
        state->Error(st.error().text());
        warnFailure(*warnings, "error encoding sample:", st.error());
        state->Exit();
        return common::kCommReconnect;  // the sample is lost
      }
      state->Ok();
    }
  };
}

void ConnectToMetrics(std::shared_ptr<common::QuerySampleChan> samples,
                      std::shared_ptr<Chan<bool>> quit, const MetricsLinkOptions& opts,
                      std::shared_ptr<Chan<common::MetricAgentData>> server_vars,
                      ExitRequestSlot& exit_slot, std::shared_ptr<common::Checkin> checkin) {
  const Clock& clock = opts.connector.tickClock();
  std::vector<common::CommFunc> convs{collectServerVars(std::move(server_vars), checkin, clock)};
  if (samples) {
    convs.push_back(forwardSamples(std::move(samples), checkin, clock));
  }
  common::AgentLink link = common::ConnectAgents(metricsSocketPath(opts), "connectToMetrics", true,
                                                 nullptr, convs, checkin, opts.connector);
  exit_slot.store(link.exitRequest);
  link.exitCompletion->wait();
  if (quit) {
    (void)quit->send(true);  // fails only when the frame closed it, which it never does first
  }
}

}  // namespace bm::queryagent
