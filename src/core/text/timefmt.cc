#include "core/text/timefmt.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "core/base/mutex.h"

namespace bm::text {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int64_t year;
  int month;  // 1-12
  int day;
  int hour;
  int min;
  int sec;
  int wday;  // 0 Sunday
  long off;  // seconds east of UTC
  std::string zone;
};

// glibc builds the zone name strings that tm_zone points at inside localtime_r, under a lock of
// its own that the thread sanitizer cannot see; taking ours around the call and the copy of the
// name keeps that hand-over visible.
bm::Mutex local_time_mu;

Civil civilOf(Time t, bool utc) {
  struct tm tm {};
  time_t sec = static_cast<time_t>(t.unixSeconds());
  Civil c{};
  std::unique_lock<bm::Mutex> lock(local_time_mu, std::defer_lock);
  if (!utc) {
    lock.lock();
  }
  if (utc || ::localtime_r(&sec, &tm) == nullptr) {
    ::gmtime_r(&sec, &tm);
    c.off = 0;
    c.zone = "UTC";
  } else {
    c.off = tm.tm_gmtoff;
    c.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  }
  c.year = int64_t{tm.tm_year} + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.min = tm.tm_min;
  c.sec = tm.tm_sec;
  c.wday = tm.tm_wday;
  return c;
}

// v in decimal, zero-padded to width digits (Go's appendInt).
void appendInt(std::string& out, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) {
    out.push_back('0');
  }
  while (n > 0) {
    out.push_back(buf[--n]);
  }
}

void appendOffset(std::string& out, long off) {
  out.push_back(off < 0 ? '-' : '+');
  long a = off < 0 ? -off : off;
  appendInt(out, a / 3600, 2);
  appendInt(out, a / 60 % 60, 2);
}

}  // namespace

std::string LogTimeHeader(Time t) {
  Civil c = civilOf(t, false);
  std::string out;
  out.reserve(20);
  appendInt(out, c.year, 4);
  out.push_back('/');
  appendInt(out, c.month, 2);
  out.push_back('/');
  appendInt(out, c.day, 2);
  out.push_back(' ');
  appendInt(out, c.hour, 2);
  out.push_back(':');
  appendInt(out, c.min, 2);
  out.push_back(':');
  appendInt(out, c.sec, 2);
  out.push_back(' ');
  return out;
}

std::string FormatRFC1123Z(Time t, bool utc) {
  Civil c = civilOf(t, utc);
  std::string out = kDays[c.wday];
  out += ", ";
  appendInt(out, c.day, 2);
  out.push_back(' ');
  out += kMonths[c.month - 1];
  out.push_back(' ');
  appendInt(out, c.year, 4);
  out.push_back(' ');
  appendInt(out, c.hour, 2);
  out.push_back(':');
  appendInt(out, c.min, 2);
  out.push_back(':');
  appendInt(out, c.sec, 2);
  out.push_back(' ');
  appendOffset(out, c.off);
  return out;
}

std::string BackupStamp(Time t) {
  Civil c = civilOf(t, true);
  std::string out;
  appendInt(out, c.year, 4);
  appendInt(out, c.month, 2);
  appendInt(out, c.day, 2);
  out.push_back('.');
  appendInt(out, c.hour, 2);
  appendInt(out, c.min, 2);
  return out;
}

std::string TimeString(Time t, bool utc) {
  // Go's zero time has no location: it always prints as UTC.
  if (t.isZero()) {
    utc = true;
  }
  Civil c = civilOf(t, utc);
  std::string out;
  appendInt(out, c.year, 4);
  out.push_back('-');
  appendInt(out, c.month, 2);
  out.push_back('-');
  appendInt(out, c.day, 2);
  out.push_back(' ');
  appendInt(out, c.hour, 2);
  out.push_back(':');
  appendInt(out, c.min, 2);
  out.push_back(':');
  appendInt(out, c.sec, 2);
  if (int32_t ns = t.nanosecond(); ns != 0) {
    std::string frac;
    appendInt(frac, ns, 9);
    while (!frac.empty() && frac.back() == '0') {
      frac.pop_back();
    }
    out.push_back('.');
    out += frac;
  }
  out.push_back(' ');
  appendOffset(out, c.off);
  out.push_back(' ');
  if (c.zone.empty()) {
    // Go names a zone without an abbreviation by its offset.
    appendOffset(out, c.off);
  } else {
    out += c.zone;
  }
  return out;
}

std::string TimeStringMono(Time t, Duration mono, bool utc) {
  std::string out = TimeString(t, utc);
  int64_t n = mono.count();
  uint64_t m2 = static_cast<uint64_t>(n);
  out += " m=";
  if (n < 0) {
    out.push_back('-');
    m2 = 0 - m2;
  } else {
    out.push_back('+');
  }
  uint64_t m1 = m2 / 1000000000;
  m2 %= 1000000000;
  uint64_t m0 = m1 / 1000000000;
  m1 %= 1000000000;
  int wid = 0;
  if (m0 != 0) {
    appendInt(out, static_cast<int64_t>(m0), 0);
    wid = 9;
  }
  appendInt(out, static_cast<int64_t>(m1), wid);
  out.push_back('.');
  appendInt(out, static_cast<int64_t>(m2), 9);
  return out;
}

}  // namespace bm::text
