#include "respawner/respawner.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/base/task.h"
#include "core/text/timefmt.h"
#include "ewma/ewma.h"

namespace bm::respawner {

namespace {

// Taken when the program's statics are made, as near to the process start as we get: the origin
// of the monotonic reading in the give-up text.
const SteadyTime kProcessStart = SteadyClock::now();

// The default report line writer: date and time, the text, a newline, on standard error.
void defaultLogger(const std::string& line) {
  writeAll(STDERR_FILENO, text::LogTimeHeader(systemClock().now()) + line + "\n");
}

// The over-limit start as Go's Time.String writes a time with a monotonic reading.
std::string sinceText(Time wall, SteadyTime mono) {
  return text::TimeStringMono(wall, std::chrono::duration_cast<Duration>(mono - kProcessStart),
                              false);
}

[[noreturn]] void giveUp(int count, double rate, const std::string& since) {
  // Raised where nothing can catch it: the process ends whoever called the runner.
  dieOfPanic(std::make_exception_ptr(
      Panic(fmt::format("giving up after {} errors at {:.2f}/sec since {}", count, rate, since))));
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

RunOptions completeOptions(RunOptions opts) {
  if (opts.RateLimit == 0) {
    opts.RateLimit = 1.0;
  }
  if (opts.Timeout.count() == 0) {
    opts.Timeout = kSecond;
  }
  if (!opts.Logger) {
    opts.Logger = defaultLogger;
  }
  if (opts.clock == nullptr) {
    opts.clock = &systemClock();
  }
  return opts;
}

std::string panicValueText(const std::exception_ptr& error) { return describeException(error); }

std::string panicStackText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return p.stack().toString();
  } catch (...) {
    return StackTrace::capture(1).toString();
  }
}

std::string panicReport(const std::exception_ptr& error) {
  return fmt::format("[respawner] {}\n{}", panicValueText(error), panicStackText(error));
}

int Run(const std::function<void()>& fn, const RunOptions& options) {
  const RunOptions opts = completeOptions(options);
  const Clock& clock = *opts.clock;
  const double age = seconds(opts.Timeout);
  std::unique_ptr<ewma::MovingAverage> average;
  if (age == ewma::kAvgMetricAge) {
    average = std::make_unique<ewma::SimpleEWMA>();
  } else {
    average = std::make_unique<ewma::VariableEWMA>(2 / (age + 1));
  }

  int count = 0;
  SteadyTime last = clock.steadyNow();
  bool below = true;
  bool within = true;
  SteadyTime over_start{};
  Time over_start_wall;
  while (true) {
    std::exception_ptr error;
    try {
      fn();
      return count;
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind, never be restarted
    } catch (...) {
      error = std::current_exception();
    }
    ++count;
    SteadyTime now = clock.steadyNow();
    double e = seconds(now - last);
    if (e > 0) {
      average->Add(1 / e);
      if (average->Value() > opts.RateLimit) {
        if (below) {
          over_start = now;
          over_start_wall = clock.now();
        }
        within = now < over_start + opts.Timeout;
        below = false;
      } else {
        below = true;
      }
    }
    last = now;
    if (!below && !within) {
      giveUp(count, average->Value(), sinceText(over_start_wall, over_start));
    }
    if (opts.PrintStack) {
      opts.Logger(panicReport(error));
    }
    error = nullptr;
    if (opts.RetryDelay.count() > 0) {
      if (opts.sleep) {
        opts.sleep(opts.RetryDelay);
      } else {
        std::this_thread::sleep_for(opts.RetryDelay);
      }
    }
  }
}

std::jthread GoRobust(std::string name, RunOptions opts, std::function<void()> fn) {
  return goPlain(std::move(name), [opts = std::move(opts), fn = std::move(fn)] { Run(fn, opts); });
}

}  // namespace bm::respawner
