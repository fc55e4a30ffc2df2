// A small program the give-up tests run: a task that panics every half second of a stepped clock
// under the robust runner, with the settings its argument names.
#include <cstring>

#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/base/time.h"
#include "respawner/respawner.h"

// Not file-local: backtraces name only exported functions.
[[gnu::noinline]] void panicInsideTheTask() { throw bm::Panic("boom"); }

int main(int argc, char** argv) {
  bm::installCrashHandlers();
  const char* mode = argc > 1 ? argv[1] : "";
  bm::ManualClock clock(bm::Time::fromUnix(1600000000, 0));
  bm::respawner::RunOptions opts;
  opts.clock = &clock;
  opts.PrintStack = true;  // reports go to the default line writer on standard error
  if (std::strcmp(mode, "agent") == 0) {
    opts.RateLimit = 1.0;
    opts.Timeout = 5 * bm::kSecond;
  } else if (std::strcmp(mode, "defaults") != 0) {
    return 3;
  }
  auto task = bm::respawner::GoRobust("robust", opts, [&] {
    clock.advance(500 * bm::kMillisecond);
    panicInsideTheTask();
  });
  task.join();
  bm::exitNow(0);
}
