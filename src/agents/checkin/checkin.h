// Task check-in: the status of every long-running task in one table, reported to the hosted API
// once a minute, and the agent's start-up and shutdown events.
//
// A task reports through its own State (Start / StartWithTimeout) or writes the table directly
// with Update. The table lives in a Table; the process has one (processTable()) behind the free
// functions, and tests make their own so that they never share state. Any thread may call any
// operation. Lock order: a State's own mutex first, then the table's mutex; a State's callback
// runs under the State's mutex, and nothing calls into a State while it holds the table's mutex.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api-client/api_client.h"
#include "api-client/records.h"
#include "core/base/mutex.h"
#include "core/base/time.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "core/ts/ts.h"

namespace bm::checkin {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// Called with each effective status of a State, under the State's mutex: it must not change the
// same State.
using Callback = std::function<void(const std::string& status)>;

// One task's handle on its table entry. Every status change after Exit throws the Panic
// "checkin <status> for exited <name>".
class State {
 public:
  virtual ~State() = default;
  // "OK" when flag is true, else "Error"; no event.
  virtual void CondOk(bool flag) = 0;
  virtual void Error(const std::string& event) = 0;
  // "Exited": the table shows ExitedOK, ExitedWarn or Exited after it. Use runWithState so that
  // a task that throws is marked too.
  virtual void Exit() = 0;
  // The task's current status in the table ("" without an entry).
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // Replaces the callback; it is not called for the current status.
  virtual void Subscribe(Callback cb) = 0;
  virtual void Unfinished(const std::string& event) = 0;
  virtual void Warn(const std::string& event) = 0;
  // Whether Exit has been called.
  virtual bool hasExited() const = 0;
};

class checkinState;

class Table {
 public:
  // The clock gives every timestamp, the loop's "now" and the silence watchdog's sleeps; it must
  // outlive the table.
  explicit Table(polytick::TickClock& clock = polytick::realTickClock());
  // Ends the silence watchdogs and waits for them.
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Fills the agent status: pid, version, Started = now, and the revision (the text after the
  // last blank of `build_line`, empty when no blank follows its first character). `agent` names
  // the agent in the API path; `client` (not owned, may be null) sends the check-ins.
  void Setup(const std::string& agent, const std::string& version, const std::string& build_line,
             api_client::Client* client);

  // Writes the entry and answers the effective status ("Exited" becomes ExitedOK, ExitedWarn or
  // Exited from the previous status).
  std::string Update(const std::string& task, std::string_view status, const std::string& event);
  // The task's current status, "" without an entry.
  std::string Get(const std::string& task) const;

  // A new State in status "Started". With a positive timeout a watchdog marks the task "Timeout"
  // when it reports nothing for that long; it ends with Exit.
  std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout);
  std::shared_ptr<State> Start(const std::string& name) { return StartWithTimeout(name, {}); }

  // One check-in now; the outcome is logged, nothing is retried.
  void Send(uint64_t host);
  // One check-in at the first tick, then one each minute at a second chosen from the minute, the
  // token and the host; returns when `ticks` closes. `on_tick`, when set, is called after each
  // tick has been handled (tests step time with it).
  void SendLoop(const std::string& token, uint64_t host, polytick::TickQueue& ticks,
                const std::function<void(ts::Ts)>& on_tick = {});

  // A copy of the agent status as the next check-in would carry it (Ts and Tasks as now).
  api_client::AgentStatus snapshot() const;

  polytick::TickClock& clock() const { return clock_; }

 private:
  friend class checkinState;
  api_client::AgentStatus snapshotLocked() const;
  void startWatchdog(std::shared_ptr<checkinState> state, Duration timeout);

  polytick::TickClock& clock_;
  mutable bm::Mutex mu_;
  std::map<std::string, api_client::AgentTaskStatus> tasks_;
  api_client::AgentStatus status_;
  std::string agent_;
  api_client::Client* client_ = nullptr;

  bm::Mutex watch_mu_;
  bool closing_ = false;
  std::vector<std::shared_ptr<checkinState>> watched_;
  std::vector<std::thread> watchdogs_;
};

// The process-wide table (on the real clock), never destroyed.
Table& processTable();

// The process table's operations.
void Setup(const std::string& agent, const std::string& version, const std::string& build_line,
           api_client::Client* client);
std::string Update(const std::string& task, std::string_view status, const std::string& event);
void Send(uint64_t host);
void SendLoop(const std::string& token, uint64_t host, polytick::TickQueue& ticks);
std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout);
std::shared_ptr<State> Start(const std::string& name);

// The revision part of a build line: the text after its last blank, "" when no blank follows the
// first character.
std::string shaOf(std::string_view build_line);

// The "Agent Startup" event ("<name> starting version <version>") and the "Agent Shutdown"
// event, each sent once through the client's events service, with a plain log line for the
// outcome. They hold no lock, so a caller may abandon the shutdown call.
void SendStartupEvent(api_client::Client* client, uint64_t host, const std::string& name,
                      const std::string& version, const Clock& clock = systemClock());
void SendShutdownEvent(api_client::Client* client, uint64_t host, const std::string& message,
                       const Clock& clock = systemClock());

// Runs `fn` and then marks the state exited. When `fn` throws, the state is marked "Error" and
// "Exited" and the same exception goes on; a state that `fn` already exited is left alone, so
// the exception in flight is never replaced by a second panic. Not a destructor, because a
// status change may throw.
template <class F>
void runWithState(State& state, F&& fn) {
  try {
    fn();
  } catch (...) {
    if (!state.hasExited()) {
      state.Error("");
      state.Exit();
    }
    throw;
  }
  if (!state.hasExited()) {
    state.Exit();
  }
}

}  // namespace bm::checkin
