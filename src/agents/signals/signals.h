// The agent's termination handler: on SIGHUP, SIGINT or SIGTERM (or an interrupt of our own) it
// reports the shutdown through the given sender, runs the registered exit flushes and an optional
// clean-up hook beside it, waits for them at most 5.5 s, writes one summary line and ends the
// process with exit code 0. A send still running then is abandoned.
//
// HandleStandardSignals runs on a task of its own for the rest of the process. AddExitFlush may be
// called from any thread, before or after it starts.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/base/mutex.h"
#include "core/signals/signals.h"

namespace bm::signals {

// Sends the "Agent Shutdown" event with the message; the agent binds the API client to it.
using ShutdownEventSender = std::function<void(const std::string& message)>;

// A text the clean-up hook may fill while it works; the handler reads it when the hook runs out
// of time, so it is guarded by its own mutex.
class ExitNote {
 public:
  void set(std::string text);
  std::string text() const;

 private:
  mutable bm::Mutex mu_;
  std::string text_;
};

// Cleans up for `signal`; answers true when everything was cleaned up.
using CleanupHook = std::function<bool(int signal, ExitNote& note)>;

// Registers a flush that runs on its own task when a signal ends the process (the query log's, for
// one). The handler's wait covers it; it changes neither status, and one that throws is absorbed
// with a warning.
void AddExitFlush(std::function<void()> flush);

// Runs the core signal service with the termination handler. Never returns.
[[noreturn]] void HandleStandardSignals(ShutdownEventSender send, std::string programName,
                                        std::string version, CleanupHook hook = {});

}  // namespace bm::signals
