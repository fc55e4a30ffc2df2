// Time arithmetic on arbitrary inputs: never undefined behaviour, and the invariants hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t v[3] = {0, 0, 0};
  std::memcpy(v, data, size < sizeof(v) ? size : sizeof(v));
  // Seconds within a range where adding a Duration cannot overflow int64 seconds.
  int64_t sec = v[0] % (int64_t{1} << 50);
  bm::Time t = bm::Time::fromUnix(sec, v[1] % 4000000000);
  if (t.nanosecond() < 0 || t.nanosecond() > 999999999) {
    std::abort();
  }
  bm::Duration d(v[2]);
  bm::Time u = t.add(d);
  bm::Duration back = u.sub(t);
  if (back != d) {
    std::abort();
  }
  if ((d.count() > 0 && !u.after(t)) || (d.count() < 0 && !u.before(t))) {
    std::abort();
  }
  (void)t.unixNano();
  (void)t.truncate(bm::Duration(v[2] & 0xffffffffff));
  return 0;
}
