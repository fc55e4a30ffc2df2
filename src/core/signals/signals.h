// The process's signal service: SIGHUP, SIGINT and SIGTERM become calls of one handler, and other
// components may inject an interrupt of their own (the capture helper's end, for one).
//
// main blocks the three signals before any thread exists (blockTerminationSignals) and starts the
// listening thread with Listen(); that thread takes them with sigwait. Until HandleStandardSignals
// has made the signal queue, a signal taken there ends the process by its default action, as it
// would for a process that does not handle it yet. From then on each signal goes into a queue with
// room for one; a signal that finds it full is dropped.
//
// Everything here is process-wide, lives until the process ends, and may be called from any
// thread.
#pragma once

#include <functional>
#include <string>

namespace bm::signals {

// Called with the signal number, on the task that runs HandleStandardSignals.
using Handler = std::function<void(int signal)>;

// Starts the thread that takes SIGHUP, SIGINT and SIGTERM. Later calls do nothing. The signals
// must be blocked in every thread (block them in main before any thread starts).
void Listen();

// Makes the signal queue and calls `handler` for each signal taken from it, one at a time, on the
// calling task. Never returns. A second call throws bm::Panic("HandleStandardSignals called
// twice").
[[noreturn]] void HandleStandardSignals(const Handler& handler);

// Puts SIGINT into the signal queue without waiting. Answers whether it went in: false before
// HandleStandardSignals made the queue and while the queue is full.
bool SelfInterrupt();

// Whether HandleStandardSignals has made the signal queue, so that a signal is handled rather than
// ending the process by its default action.
bool Handling();

// The fatal-exit message; nothing in this agent sets it, so it is empty.
std::string GetFatalExitMsg();

// The name of a signal in log lines: "hangup", "interrupt", "terminated"; "signal N" for others.
std::string SignalName(int signal);

}  // namespace bm::signals
