#include "core/base/mutex.h"

namespace bm {

void Mutex::lockSlow() {
  const int64_t started = rtprof::contentionStart();
  mu_.lock();
  rtprof::contentionEnd(started);
  asm volatile("" ::: "memory");  // no tail call: profiles show this frame as the mutex wait
}

}  // namespace bm
