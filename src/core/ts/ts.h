// Ts: the 32-bit Unix-second timestamp of API records and metrics, and a deterministic way to
// spread a moment over an interval (the check-in loop picks its second of the minute with it).
//
// Pure functions; any thread may call them. All arithmetic on Ts wraps around at 2^32.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/base/time.h"

namespace bm::ts {

// Seconds since 1970-01-01 00:00:00 UTC, kept in 32 bits.
using Ts = uint32_t;

// The clock's whole seconds since the Unix epoch, truncated to 32 bits.
Ts Now(const Clock& clock = systemClock());

// The instant t seconds after the Unix epoch (a UTC instant; bm::Time carries no zone).
bm::Time Time(Ts t);

// A Ts within the n seconds from t: t + (r mod n), where r is the first four bytes (big-endian)
// of the MD5 of the big-endian bytes of t + salt[0]. Salts after the first are ignored. The same
// arguments always give the same result. Callers pass n >= 1; n = 0 answers t.
Ts RandomlyWithinNext(Ts t, uint32_t n, std::initializer_list<uint32_t> salt = {});

}  // namespace bm::ts
