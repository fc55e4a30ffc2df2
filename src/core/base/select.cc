#include "core/base/select.h"

#include "core/base/wake_batch.h"
#include "core/rtprof/rtprof.h"

namespace bm {

int selectReady(std::initializer_list<Selectable*> sources, std::optional<SteadyTime> deadline) {
  auto first_ready = [&]() -> int {
    int i = 0;
    for (Selectable* s : sources) {
      if (s->ready()) {
        return i;
      }
      ++i;
    }
    return -1;
  };
  if (int i = first_ready(); i >= 0) {
    return i;
  }
  WakeBatch::wakeNow();  // never wait while holding back another thread's wake-up
  Waiter waiter;
  for (Selectable* s : sources) {
    s->addWaiter(&waiter);
  }
  int result = -1;
  const int64_t blocked_at = rtprof::blockStart();
  while (true) {
    result = first_ready();
    if (result >= 0) {
      break;
    }
    if (!waiter.waitUntil(deadline)) {
      result = first_ready();  // a source may have become ready as the deadline passed
      break;
    }
  }
  for (Selectable* s : sources) {
    s->removeWaiter(&waiter);
  }
  rtprof::blockEnd(blocked_at);
  return result;
}

}  // namespace bm
