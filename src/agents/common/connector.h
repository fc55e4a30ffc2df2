// The connector of the IPC link between this agent and a peer process on the same host: it dials
// a Unix socket (the active side) or listens on one (the passive side), runs a fixed set of
// conversations over each connection, each on its own thread, and reconnects or stops according
// to their answers. ConnectAgents starts it; the caller stops it with the exit request and learns
// that it has ended from the exit completion.
//
// Threads: the connector body, the exit watcher, and one thread per conversation per connection.
// One mutex per connector guards the current connection, the restart signal and the list of
// conversations; every close-once signal may be closed from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/connector_checkin.h"
#include "agents/common/ipc_socket.h"
#include "core/base/done.h"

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

// Pacing and bounds, fixed in the agent; tests may shorten the pause.
struct ConnectorOptions {
  std::chrono::milliseconds retry_pause{250};
  std::chrono::milliseconds timeout = kIpcTimeout;
  // A failed attempt is logged on every this many failures.
  int warn_every = 240;
};

// Starts a connector on `path`. `checkin_name` names its check-in item (empty: none). With no
// conversation, the exit completion is closed at once and nothing is started.
AgentLink ConnectAgents(const std::string& path, const std::string& checkin_name, bool active,
                        const ConnectorRunner& runner, const std::vector<CommFunc>& convs,
                        std::shared_ptr<Checkin> checkin, ConnectorOptions opts = {});

}  // namespace bm::common
