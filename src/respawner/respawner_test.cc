#include "respawner/respawner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/panic.h"
#include "core/base/time.h"
#include "testing/test_kit.h"

// Exported, so the captured stack can name it.
[[gnu::noinline]] void throwPanicFromTheTask() { throw bm::Panic("boom"); }

namespace bm::respawner {
namespace {

// Runs `fn` `panics` times, each time after stepping the clock by `every`, then returns.
struct Harness {
  ManualClock clock;
  std::vector<std::string> reports;
  int calls = 0;

  RunOptions options(double rate, Duration timeout) {
    RunOptions opts;
    opts.RateLimit = rate;
    opts.Timeout = timeout;
    opts.PrintStack = true;
    opts.Logger = [this](const std::string& text) { reports.push_back(text); };
    opts.clock = &clock;
    return opts;
  }
  int run(const RunOptions& opts, int panics, Duration every,
          const std::function<void()>& thrower = throwPanicFromTheTask) {
    return Run(
        [&] {
          ++calls;
          if (calls <= panics) {
            clock.advance(every);
            thrower();
          }
        },
        opts);
  }
};

TEST(RunTest, AnswersThePanicCountAndReportsEachWithItsValueAndStack) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* value;
    const char* frame;  // a function the reported stack must name
  };
  const Case cases[] = {
      {"panic", throwPanicFromTheTask, "boom", "throwPanicFromTheTask"},
      {"exception", [] { throw std::runtime_error("index out of range"); }, "index out of range",
       "Run"},
      {"anything else", [] { throw 42; }, "unknown exception", "Run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    EXPECT_EQ(h.run(h.options(1.0, 5 * kSecond), 3, kSecond, c.thrower), 3);
    EXPECT_EQ(h.calls, 4);
    ASSERT_EQ(h.reports.size(), 3U);
    for (const std::string& r : h.reports) {
      EXPECT_EQ(r.rfind(std::string("[respawner] ") + c.value + "\n", 0), 0U) << r;
      EXPECT_NE(r.find(c.frame), std::string::npos) << r;
    }
  }
}

TEST(RunTest, RestartsForEverWhileTheRateStaysAtOrBelowTheLimit) {
  struct Case {
    const char* name;
    double rate;
    Duration timeout;
    Duration every;
  };
  const Case cases[] = {
      {"agent settings, one every 2 s", 1.0, 5 * kSecond, 2 * kSecond},
      {"agent settings, exactly at the limit", 1.0, 5 * kSecond, kSecond},
      {"age 30, one every 2 s", 1.0, 30 * kSecond, 2 * kSecond},
      {"unset limit means 1.0, not 0", 0, 0 * kSecond, 1200 * kMillisecond},
      {"all at once: no time between panics", 1.0, 5 * kSecond, 0 * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    EXPECT_EQ(h.run(h.options(c.rate, c.timeout), 200, c.every), 200);
  }
}

TEST(RunTest, QuietWithoutPrintStackAndPausesByRetryDelay) {
  Harness h;
  RunOptions opts = h.options(1.0, 5 * kSecond);
  opts.PrintStack = false;
  opts.RetryDelay = 250 * kMillisecond;
  std::vector<Duration> pauses;
  opts.sleep = [&](Duration d) { pauses.push_back(d); };
  EXPECT_EQ(h.run(opts, 2, kSecond), 2);
  EXPECT_TRUE(h.reports.empty());
  EXPECT_EQ(pauses, std::vector<Duration>(2, 250 * kMillisecond));
}

TEST(RunTest, CompletesUnsetOptions) {
  RunOptions opts = completeOptions({});
  EXPECT_EQ(opts.RateLimit, 1.0);
  EXPECT_EQ(opts.Timeout, kSecond);
  EXPECT_EQ(opts.RetryDelay, Duration(0));
  EXPECT_FALSE(opts.PrintStack);
  EXPECT_TRUE(opts.Logger);
  EXPECT_EQ(opts.clock, &systemClock());
  RunOptions given;
  given.RateLimit = 2.5;
  given.Timeout = 3 * kSecond;
  RunOptions set = completeOptions(given);
  EXPECT_EQ(set.RateLimit, 2.5);
  EXPECT_EQ(set.Timeout, 3 * kSecond);
}

TEST(RunTest, GoRobustRunsTheFunctionAgainOnItsOwnTask) {
  std::atomic<int> calls{0};
  RunOptions opts;
  opts.RateLimit = 1000;  // restarts at machine speed must not give up
  auto task = GoRobust("robust-test", opts, [&] {
    if (++calls < 3) {
      throw Panic("again");
    }
  });
  task.join();
  EXPECT_EQ(calls.load(), 3);
}

struct ChildResult {
  int exit_code = -1;
  std::string err;
};

ChildResult runChild(const std::string& mode) {
  std::string cmd = "TZ=UTC " + std::string(BM_RESPAWNER_CHILD) + " " + mode + " 2>&1 >/dev/null";
  bm::testkit::CommandResult r = bm::testkit::runCommand(cmd);
  return {r.exit_code, std::move(r.output)};
}

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(RunGiveUpTest, PanicsEveryHalfSecondEndTheProcessWithCodeTwo) {
  struct Case {
    const char* mode;
    const char* text;  // the over-limit clock starts at the eleventh panic, 5.5 s in
    size_t reports;    // panics restarted before the one that gives up
  };
  const Case cases[] = {
      {"agent",
       "panic: giving up after 21 errors at 2.00/sec since 2020-09-13 12:26:45.5 +0000 UTC m=", 20},
      {"defaults",
       "panic: giving up after 13 errors at 2.00/sec since 2020-09-13 12:26:45.5 +0000 UTC m=", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildResult r = runChild(c.mode);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(countOf(r.err, "[respawner] boom\n"), c.reports) << r.err;
    EXPECT_NE(r.err.find("panicInsideTheTask"), std::string::npos) << "stack of the throw";
    // Reports come through the default line writer: date and time first.
    EXPECT_NE(r.err.find(" [respawner] boom\n"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace bm::respawner
