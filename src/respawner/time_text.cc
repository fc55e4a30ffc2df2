#include "respawner/time_text.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace bm::respawner {

namespace {

// Taken when the program's statics are made, as near to the process start as we get.
const SteadyTime kProcessStart = SteadyClock::now();

struct LocalTime {
  tm fields{};
  bool ok = false;
};

LocalTime localTime(Time t) {
  LocalTime out;
  time_t sec = static_cast<time_t>(t.unixSeconds());
  out.ok = ::localtime_r(&sec, &out.fields) != nullptr;
  return out;
}

}  // namespace

std::string goTimeString(Time wall, SteadyTime mono) {
  LocalTime lt = localTime(wall);
  std::string out;
  if (lt.ok) {
    const tm& f = lt.fields;
    out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.tm_year + 1900, f.tm_mon + 1,
                      f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
    if (wall.nanosecond() != 0) {
      std::string frac = fmt::format("{:09d}", wall.nanosecond());
      while (frac.back() == '0') {
        frac.pop_back();
      }
      out += '.';
      out += frac;
    }
    long off = f.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    std::string offset = fmt::format("{}{:02d}{:02d}", sign, off / 60, off % 60);
    out += ' ';
    out += offset;
    out += ' ';
    out += f.tm_zone != nullptr && f.tm_zone[0] != '\0' ? std::string(f.tm_zone) : offset;
  } else {
    out = fmt::format("{}.{:09d}", wall.unixSeconds(), wall.nanosecond());
  }
  int64_t m = std::chrono::duration_cast<Duration>(mono - kProcessStart).count();
  char sign = m < 0 ? '-' : '+';
  uint64_t abs = m < 0 ? -static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
  out += fmt::format(" m={}{}.{:09d}", sign, abs / 1000000000, abs % 1000000000);
  return out;
}

std::string logDateTime(Time t) {
  LocalTime lt = localTime(t);
  if (!lt.ok) {
    return "";
  }
  const tm& f = lt.fields;
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", f.tm_year + 1900, f.tm_mon + 1,
                     f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

}  // namespace bm::respawner
