#include "agents/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test_kit.h"

namespace bm::signals {
namespace {

using testkit::ChildProcess;

constexpr const char* kSummary = "du-derur-uvadu version 1.8.429 exiting on ";

struct ChildRun {
  int exit_code;
  std::string out;  // what the sender got, after "ready"
  std::string err;
};

// Runs the child in `mode`, sends `sig` once it is ready (none for 0), and waits for its end.
ChildRun runChild(const std::string& mode, int sig, const std::string& flush_file = "",
                  const std::vector<std::string>& env = {}) {
  ChildProcess child({BM_AGENT_SIGNALS_CHILD, mode, flush_file}, env);
  EXPECT_EQ(child.readLine(), "ready");
  if (sig != 0) {
    child.signal(sig);
  }
  child.wait();
  return {child.exitCode(), child.out(), child.err()};
}

TEST(TerminationTest, EachSignalSendsTheEventFlushesAndExitsZero) {
  struct Case {
    int sig;
    const char* name;
  };
  for (const Case& c :
       {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}, Case{SIGHUP, "hangup"}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    std::string flushed = tmp.file("flushed");
    ChildRun r = runChild("send", c.sig, flushed);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("sent du-derur-uvadu 1.8.429 stopped: signal received (") +
                         c.name + ")\n");
    // The extra status is empty, so the line ends in a blank.
    EXPECT_NE(r.err.find(std::string(kSummary) + c.name + " [event:sent] \n"), std::string::npos)
        << r.err;
    EXPECT_EQ(testkit::slurp(flushed), "flushed\n");
    EXPECT_NE(r.err.find("exit flush failed: disk gone"), std::string::npos) << r.err;
  }
}

TEST(TerminationTest, SenderThatNeverReturnsTimesOut) {
  ChildRun r = runChild("hang", SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(std::string(kSummary) + "interrupt [event:timeout] \n"), std::string::npos)
      << r.err;
}

TEST(TerminationTest, SelfInterruptEndsTheProcessAsSigint) {
  ChildRun r = runChild("send", 0, "", {"BM_TEST_SELF_INTERRUPT=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "sent du-derur-uvadu 1.8.429 stopped: signal received (interrupt)\n");
  EXPECT_NE(r.err.find(std::string(kSummary) + "interrupt [event:sent] \n"), std::string::npos)
      << r.err;
}

TEST(TerminationTest, HookOutcomes) {
  struct Case {
    const char* mode;
    const char* extra;
  };
  for (const Case& c :
       {Case{"clean", "[extra:clean]"}, Case{"dirty", "[extra:dirty]"},
        Case{"throw", "[extra:panic]"}, Case{"slow", "[extra:timeout:closing files]"}}) {
    SCOPED_TRACE(c.mode);
    ChildRun r = runChild(c.mode, SIGTERM);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(std::string(kSummary) + "terminated [event:sent] " + c.extra + "\n"),
              std::string::npos)
        << r.err;
    bool panicked = std::string(c.mode) == "throw";
    size_t at = r.err.find("[INFO] pid[");
    size_t line = r.err.find("EXIT CLEANUP PANIC: cleanup exploded\n");
    EXPECT_EQ(line != std::string::npos, panicked) << r.err;
    if (panicked) {
      EXPECT_LT(at, line) << r.err;
      // The stack of the throw follows the value.
      EXPECT_NE(r.err.find("signals_child", line), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace bm::signals
