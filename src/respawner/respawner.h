// The robust runner: runs a task's function, and when it panics (throws), reports the panic with
// the stack of its throw and calls the function again. It keeps a moving average of the panic
// rate; once that average has stayed above `RateLimit` per second for `Timeout`, the runner gives
// up: "giving up after %d errors at %.2f/sec since %s" is written to standard error as a panic
// report and the process ends with exit code 2, whoever called the runner.
//
// A fault the hardware reports (a bad pointer, a division by zero) is not an exception: the
// crash handlers of the base kit end the process with exit code 2 and nothing restarts it.
// Code meant to be restarted must throw (checked accessors, explicit bm::Panic) instead.
//
// Each Run keeps its state on the calling thread; nothing is shared between runners.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "core/base/time.h"

namespace bm::respawner {

// Where panic reports go: one text per report, without a trailing newline.
using LogFn = std::function<void(const std::string&)>;

struct RunOptions {
  // Panics per second the average may reach; 0 means 1.0.
  double RateLimit = 0;
  // How long the average may stay above RateLimit; 0 means 1 s.
  Duration Timeout{0};
  // Pause before each restart; 0 or less means none.
  Duration RetryDelay{0};
  // Report each panic through Logger.
  bool PrintStack = false;
  // Empty: a line with the date and time on standard error.
  LogFn Logger;

  // The clock the rate is measured with; systemClock() when null.
  const Clock* clock = nullptr;
  // How RetryDelay is waited; a plain sleep of the calling thread when empty.
  std::function<void(Duration)> sleep;
};

// The options with their defaults filled in.
RunOptions completeOptions(RunOptions opts);

// Calls `fn` until it returns without throwing, and answers the number of panics caught.
int Run(const std::function<void()>& fn, const RunOptions& opts = {});

// Starts `fn` under Run on a new task named `name` (the base kit's launcher: a panic of the
// runner itself ends the process with exit code 2). The task ends when `fn` returns.
std::jthread GoRobust(std::string name, RunOptions opts, std::function<void()> fn);

// What a panic value prints as: the text of a bm::Panic, what() of another std::exception, and
// "unknown exception" for anything else.
std::string panicValueText(const std::exception_ptr& error);

// The stack of a caught panic: where a bm::Panic was thrown; for any other exception, the stack
// of the caller (the throw site is gone by then).
std::string panicStackText(const std::exception_ptr& error);

// The report line of one caught panic: "[respawner] <value>\n<stack>".
std::string panicReport(const std::exception_ptr& error);

}  // namespace bm::respawner
