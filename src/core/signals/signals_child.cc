// A program the signal service tests run, so that the process a signal ends is not the test. It
// blocks the handled signals first, as main does, and behaves as its argument names; what it
// learns goes to standard output, one line each.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/base/done.h"
#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/signals/signals.h"

namespace {

void say(const std::string& line) { (void)bm::writeAll(STDOUT_FILENO, line + "\n"); }

const char* yesNo(bool b) { return b ? "true" : "false"; }

void waitForHandler() {
  while (!bm::signals::Handling()) {
    std::this_thread::yield();
  }
}

[[noreturn]] void idle() {
  for (;;) {
    ::pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  bm::blockTerminationSignals();
  const std::string mode = argc > 1 ? argv[1] : "";

  if (mode == "early") {
    // The listener runs, the handler does not yet: a signal ends the process by its default.
    bm::signals::Listen();
    say("ready");
    idle();
  }

  if (mode == "handle") {
    // Reports each signal; the first one holds the handler until two interrupts were tried.
    say(std::string("before ") + yesNo(bm::signals::SelfInterrupt()));
    bm::signals::Listen();
    static bm::Done entered;
    static bm::Done release;
    static int handled = 0;
    std::thread([] {
      bm::signals::HandleStandardSignals([](int sig) {
        say("handled " + bm::signals::SignalName(sig));
        if (++handled == 1) {
          entered.close();
          release.wait();
        } else {
          bm::exitNow(0);
        }
      });
    }).detach();
    waitForHandler();
    bool first = bm::signals::SelfInterrupt();
    entered.wait();
    bool second = bm::signals::SelfInterrupt();
    bool third = bm::signals::SelfInterrupt();
    say(std::string("first ") + yesNo(first) + " second " + yesNo(second) + " third " +
        yesNo(third));
    release.close();
    idle();
  }

  if (mode == "twice") {
    std::thread([] { bm::signals::HandleStandardSignals([](int) {}); }).detach();
    waitForHandler();
    try {
      bm::signals::HandleStandardSignals([](int) {});
    } catch (const bm::Panic& p) {
      say(std::string("panic ") + p.what());
      bm::exitNow(0);
    }
    return 1;
  }

  if (mode == "deliver") {
    // Every signal taken is reported; the parent sends them after "ready".
    std::thread([] {
      bm::signals::HandleStandardSignals([](int sig) {
        say("handled " + bm::signals::SignalName(sig));
        if (sig == SIGTERM) {
          bm::exitNow(0);
        }
      });
    }).detach();
    waitForHandler();
    say("ready");
    idle();
  }
  return 3;
}
