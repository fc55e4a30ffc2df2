#include "core/ts/ts.h"

#include <array>

#include "core/ident/ident.h"

namespace bm::ts {

Ts Now(const Clock& clock) { return static_cast<Ts>(clock.now().unixSeconds()); }

bm::Time Time(Ts t) { return bm::Time::fromUnix(static_cast<int64_t>(t), 0); }

Ts RandomlyWithinNext(Ts t, uint32_t n, std::initializer_list<uint32_t> salt) {
  if (n == 0) {
    return t;
  }
  uint32_t d = t;
  if (salt.size() > 0) {
    d += *salt.begin();
  }
  const std::array<uint8_t, 4> be = {static_cast<uint8_t>(d >> 24), static_cast<uint8_t>(d >> 16),
                                     static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d)};
  const ident::Md5Sum h = ident::md5(be);
  const uint32_t r = static_cast<uint32_t>(h[0]) << 24 | static_cast<uint32_t>(h[1]) << 16 |
                     static_cast<uint32_t>(h[2]) << 8 | static_cast<uint32_t>(h[3]);
  return t + r % n;
}

}  // namespace bm::ts
