// du-derur-uvadu: captures a Redis server's traffic and reports its queries.
#include "agents/common/fatal.h"
#include "agents/du-derur-uvadu/entry.h"
#include "agents/snifferagent/run.h"
#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/signals/signals.h"

int main() {
  // The signal mask comes before any thread, so every thread inherits it; the listener comes
  // before the slow start-up, so a stop during it ends the process as the signal would.
  bm::blockTerminationSignals();
  bm::ignoreSigpipe();
  bm::signals::Listen();
  bm::installCrashHandlers();
  bm::common::CatchPanic([] {
    bm::du_derur_uvadu::configInit();
    bm::snifferagent::RunSnifferAgent(bm::du_derur_uvadu::redisHandlerFactory());
  });
  // Tasks may still run: end here rather than run static destructors under them.
  bm::exitNow(0);
}
