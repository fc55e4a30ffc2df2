// The frame's run: takes the instance lock, starts the shared one-second ticker, the signal
// handler and the start-up reports, makes every queue between the long-running tasks, starts the
// tasks, runs the capture (the last device's on the calling flow) and, once it is over, shuts the
// pipeline down in an order that drains each queue before its consumer's output is closed.
//
// Threads: RunSnifferAgent runs once, on the main flow, after ConfigInit. Every task thread, queue,
// ticker and sniffer it makes is kept for the life of the process and never destroyed: the caller
// ends the process with exitNow once RunSnifferAgent returns, while tasks may still be running.
// GoRobust may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/pcap/devices/devices.h"
#include "agents/proto/query/query_event.h"
#include "agents/proto/tcp/sniffer/capture/capture.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "core/base/chan.h"
#include "core/base/done.h"
#include "core/base/time.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace bm::snifferagent {

// The process-wide queue of query events (capacity 1024): every connection handler sends on it,
// waiting while it is full; the fan-out reads it. Made on first use, never destroyed.
Chan<proto::query::QueryEventPtr>& QueryEvents();

// Runs the agent until its capture is over and the orderly shutdown has finished.
void RunSnifferAgent(proto::tcp::sniffer::TcpConnectionHandlerFactory handlerFactory);

// Starts `fn` on a new task under the robust runner with the agent's settings; the thread is kept
// for the life of the process.
void GoRobust(const std::string& name, std::function<void()> fn);

// Registers "Query Metrics" (Initializing) and "Query Samples" (Disabled with disable-sampling,
// else Ok) and, when `ticker` is given, starts the feature loop on it.
void initFeatures(polytick::Ticker* ticker);

// Called by the network watchdog after an hour without traffic: outside dry-run, the "No TCP
// Captured" event, then "Pcap" in Error with the event's id and one check-in at once.
void noTrafficCallback();

namespace detail {

// What a test may replace in the run. listDevices and makeSniffer are how the live capture finds
// its devices and makes a sniffer for one (the real device listing and NewTcpConnectionSniffer);
// backOff is the pause when no device is usable (a sleep); onTicker, when set, sees the
// one-second ticker as soon as it is made; sendToAggregator, when set, is the aggregator sender's
// body in place of the endpoint chooser; analyticsPause, when positive, stops the metrics task's
// input that long once analyticsPauseAfter events have gone through (slow analytics).
struct RunHooks {
  std::function<void(Duration)> backOff;
  Duration analyticsPause{0};
  uint64_t analyticsPauseAfter = 0;
  std::function<std::vector<proto::pcap::devices::Netdevice>(bool supportIPv6)> listDevices;
  std::function<proto::tcp::sniffer::capture::SnifferResult(
      const proto::pcap::devices::Netdevice& device, bool supportIPv6)>
      makeSniffer;
  std::function<void(polytick::Ticker& oneSec)> onTicker;
  std::function<void(Chan<telemetry::Sample>& stats, Done* quitSendAgg)> sendToAggregator;
};

// The real listing and constructor for the agent's options and `handlerFactory`.
RunHooks realRunHooks(proto::tcp::sniffer::TcpConnectionHandlerFactory handlerFactory);

// RunSnifferAgent with some of its parts replaced.
void runSnifferAgent(proto::tcp::sniffer::TcpConnectionHandlerFactory handlerFactory,
                     const RunHooks& hooks);

// The shutdown guard's line: the names still subscribed, or the line for a sender that never
// ended when none are.
std::string guardLine(const std::string& program, const std::string& version,
                      const std::vector<std::string>& stillSubscribed);

// The start line's IPv6 text: "enabled"/"disabled", with "auto->" in front for the choice "auto".
std::string ipv6Text(const std::string& choice, bool supportIPv6);

// Go's %v of a list of texts: "[a b]".
std::string listText(const std::vector<std::string>& items);

}  // namespace detail

}  // namespace bm::snifferagent
