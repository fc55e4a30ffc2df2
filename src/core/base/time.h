// Time: a wall-clock instant to the nanosecond, with a zero value that means "no time" (as Go's
// zero time, 0001-01-01 00:00:00 UTC). The zero time is not the Unix epoch: a capture time of 0 s
// is a real time. Duration is a signed count of nanoseconds.
//
// Clock is the injectable source of wall and monotonic time; tests use ManualClock and step it.
#pragma once

#include <time.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>

#include "core/base/mutex.h"
#include "core/base/select.h"

namespace bm {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;
inline constexpr Duration kMinDuration = Duration::min();
inline constexpr Duration kMaxDuration = Duration::max();

// Go's Duration.Seconds(): whole seconds plus the remainder's nanoseconds / 1e9, so 100000 ns is
// exactly 0.0001 and 1000 ns exactly 1e-6 (count() / 1e9 can differ in the last bit).
constexpr double durationSeconds(Duration d) {
  const int64_t sec = d.count() / 1000000000;
  const int64_t nsec = d.count() % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

class Time {
 public:
  // Unix seconds of the zero time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  constexpr Time() = default;

  static Time fromUnix(int64_t sec, int64_t nsec);
  static Time fromUnixNano(int64_t nsec) { return fromUnix(0, nsec); }
  static Time fromTimespec(const timespec& ts) { return fromUnix(ts.tv_sec, ts.tv_nsec); }
  static Time fromSystem(std::chrono::system_clock::time_point tp);

  constexpr bool isZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  constexpr int64_t unixSeconds() const { return sec_; }
  // Nanoseconds since the Unix epoch, saturated to the int64 range.
  int64_t unixNano() const;
  int64_t unixMilli() const;
  int64_t unixMicro() const;
  // The nanosecond within the second, 0 to 999999999.
  constexpr int32_t nanosecond() const { return nsec_; }

  Time add(Duration d) const;
  // t - u, saturated to the Duration range as Go's Sub does.
  Duration sub(const Time& u) const;
  constexpr bool before(const Time& u) const { return *this < u; }
  constexpr bool after(const Time& u) const { return *this > u; }
  // Rounds down to a multiple of d since the zero time (as Go's Truncate); d <= 0 answers t.
  Time truncate(Duration d) const;

  constexpr auto operator<=>(const Time&) const = default;

 private:
  constexpr Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}

  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
};

// The source of time for everything that must be testable without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
};

// The real clocks. Never destroyed.
Clock& systemClock();

// A clock that moves only when told. Wall and monotonic time advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time::fromUnix(1600000000, 0));
  Time now() const override;
  SteadyTime steadyNow() const override;
  void advance(Duration d);
  void setWall(Time t);

 private:
  mutable bm::Mutex mu_;
  Time wall_;
  SteadyTime steady_;
};

}  // namespace bm
