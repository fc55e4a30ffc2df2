#include "core/base/time.h"

#include <limits>

#include "core/base/mutex.h"

namespace bm {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Floor division and remainder, so that negative nanoseconds borrow from the seconds.
void normalize(int64_t& sec, int64_t& nsec) {
  if (nsec >= kNanosPerSecond || nsec < 0) {
    int64_t carry = nsec / kNanosPerSecond;
    nsec -= carry * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --carry;
    }
    sec += carry;
  }
}

int64_t saturatingScaled(int64_t sec, int64_t nsec, int64_t per_second) {
  // sec * per_second + nsec without overflow.
  int64_t out;
  if (__builtin_mul_overflow(sec, per_second, &out) || __builtin_add_overflow(out, nsec, &out)) {
    return sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

}  // namespace

Time Time::fromUnix(int64_t sec, int64_t nsec) {
  normalize(sec, nsec);
  return Time(sec, static_cast<int32_t>(nsec));
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  return fromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

int64_t Time::unixNano() const { return saturatingScaled(sec_, nsec_, kNanosPerSecond); }
int64_t Time::unixMicro() const { return saturatingScaled(sec_, nsec_ / 1000, 1000000); }
int64_t Time::unixMilli() const { return saturatingScaled(sec_, nsec_ / 1000000, 1000); }

Time Time::add(Duration d) const {
  int64_t dsec = d.count() / kNanosPerSecond;
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  int64_t sec = sec_ + dsec;
  normalize(sec, nsec);
  return Time(sec, static_cast<int32_t>(nsec));
}

Duration Time::sub(const Time& u) const {
  __int128 d = static_cast<__int128>(sec_ - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) {
    return kMaxDuration;
  }
  if (d < std::numeric_limits<int64_t>::min()) {
    return kMinDuration;
  }
  return Duration(static_cast<int64_t>(d));
}

Time Time::truncate(Duration d) const {
  if (d.count() <= 0) {
    return *this;
  }
  // Work in (seconds since the zero time, nanoseconds), as Go measures from year 1.
  auto since_zero_sec = static_cast<__int128>(sec_ - kZeroUnixSeconds);
  __int128 total = since_zero_sec * kNanosPerSecond + nsec_;
  __int128 rem = total % d.count();
  total -= rem;
  auto sec = static_cast<int64_t>(total / kNanosPerSecond) + kZeroUnixSeconds;
  auto nsec = static_cast<int32_t>(total % kNanosPerSecond);
  return Time(sec, nsec);
}

namespace {

class SystemClock final : public Clock {
 public:
  Time now() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return Time::fromTimespec(ts);
  }
  SteadyTime steadyNow() const override { return SteadyClock::now(); }
};

}  // namespace

Clock& systemClock() {
  static auto* clock = new SystemClock();  // never destroyed: threads may outlive main's statics
  return *clock;
}

ManualClock::ManualClock(Time start)
    : wall_(start), steady_(SteadyTime{} + std::chrono::hours(1)) {}

Time ManualClock::now() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return wall_;
}

SteadyTime ManualClock::steadyNow() const {
  std::lock_guard<bm::Mutex> lock(mu_);
  return steady_;
}

void ManualClock::advance(Duration d) {
  std::lock_guard<bm::Mutex> lock(mu_);
  wall_ = wall_.add(d);
  steady_ += d;
}

void ManualClock::setWall(Time t) {
  std::lock_guard<bm::Mutex> lock(mu_);
  wall_ = t;
}

}  // namespace bm
