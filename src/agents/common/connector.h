// The connector of the IPC link between this agent and a peer process on the same host: it dials
// a Unix socket (the active side) or listens on one (the passive side), runs a fixed set of
// conversations over each connection, each on its own thread, and reconnects or stops according
// to their answers. ConnectAgents starts it; the caller stops it with the exit request and learns
// that it has ended from the exit completion. After a connection that failed as soon as it was
// made the next dial waits longer and longer; WarningCadence paces the conversations' failure
// lines the same way.
//
// Threads: the connector body, the exit watcher, and one thread per conversation per connection.
// One mutex per connector guards the current connection, the restart signal and the list of
// conversations; every close-once signal may be closed from any thread. A WarningCadence takes its
// own lock and may be shared by the conversations of every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/common/connector_checkin.h"
#include "agents/common/ipc_socket.h"
#include "core/base/done.h"
#include "core/base/time.h"
#include "core/polytick/tick_clock.h"

namespace bm::common {

// A conversation's answer: 0 reconnect, 1 done (never run again), 2 stop the connector.
using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode kCommReconnect = 0;
inline constexpr CommFuncExitcode kCommDone = 1;
inline constexpr CommFuncExitcode kCommStopAll = 2;

// A close-once signal with a name for diagnostics ("intActive", "restartActive2", ...). Closing it
// is the signal; any number of threads may close it.
struct multicloseChanType {
  explicit multicloseChanType(std::string name) : Name(std::move(name)) {}
  void close() { (void)Ch.close(); }  // later closes are harmless
  bool closed() const { return Ch.isClosed(); }

  Done Ch;
  const std::string Name;
};
using MulticloseChan = std::shared_ptr<multicloseChanType>;

// One conversation over a connection. The restart signal closes when another conversation on the
// same connection asked for a reconnect, or when the connector stops.
using CommFunc =
    std::function<CommFuncExitcode(const IpcConnPtr& conn, const MulticloseChan& restart)>;

// Runs the connector body; with none, it runs under the robust runner with its built-in defaults,
// each panic reported with its stack.
using ConnectorRunner = std::function<void(std::function<void()> body)>;

struct AgentLink {
  // Closing it stops the connector.
  std::shared_ptr<Done> exitRequest;
  // Closed once the connector stopped and every conversation ended.
  std::shared_ptr<Done> exitCompletion;
};

// Pacing and bounds, fixed in the agent; tests may shorten the pause or step the clock.
struct ConnectorOptions {
  std::chrono::milliseconds retry_pause{250};
  std::chrono::milliseconds timeout = kIpcTimeout;
  // A failed attempt is logged on every this many failures.
  int warn_every = 240;
  // A connection lived when it was held this long, or when a record went over it either way.
  // After one that did not, the next dial waits: `retry_pause`, doubled after each further such
  // connection up to `max_backoff`; a connection that lived ends the waiting. A peer that fails
  // every conversation at once is then dialed a few times a minute, not thousands of times a
  // second, while a peer that drops a connection that lived is dialed again at once.
  std::chrono::milliseconds lived_after{1000};
  std::chrono::milliseconds max_backoff{5000};
  // The clock of every pause and of the conversations' warnings; the system's when null. Not
  // owned: it must outlive the connector and its conversations.
  polytick::TickClock* clock = nullptr;

  // `clock`, or the system's.
  polytick::TickClock& tickClock() const {
    return clock != nullptr ? *clock : polytick::realTickClock();
  }
};

// When a failure that repeats deserves its warning line: the first one at once, later ones at
// most once per `interval`, each line standing for every failure since the previous line. The
// conversations use it for their failure lines, so a peer that fails every connection writes a
// line a minute, not one per attempt. Any thread.
class WarningCadence {
 public:
  explicit WarningCadence(const Clock& clock, Duration interval = kMinute);
  // Counts one failure; answers how many failures the line due now stands for (this one
  // included), or 0 when no line is due.
  long note();
  // The text to put after a line's own words: empty for a single failure, else
  // "(N failures since the last warning)".
  static std::string countText(long n);

 private:
  const Clock& clock_;
  const Duration interval_;
  std::mutex mu_;
  bool logged_ = false;
  SteadyTime last_{};
  long pending_ = 0;
};

// Starts a connector on `path`. `checkin_name` names its check-in item (empty: none). With no
// conversation, the exit completion is closed at once and nothing is started.
AgentLink ConnectAgents(const std::string& path, const std::string& checkin_name, bool active,
                        const ConnectorRunner& runner, const std::vector<CommFunc>& convs,
                        std::shared_ptr<Checkin> checkin, ConnectorOptions opts = {});

}  // namespace bm::common
