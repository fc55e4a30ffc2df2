// Go's time texts for the system's fixed forms. "Local" is the process's time zone (TZ, else
// /etc/localtime) as the C library reports it; nothing here consults the locale. Any thread
// (localtime_r); each call allocates its answer.
#pragma once

#include <string>

#include "core/base/time.h"

namespace bm::text {

// The log line header, local: "2006/01/02 15:04:05 " (with the trailing blank).
std::string LogTimeHeader(Time t);

// RFC1123Z, "Mon, 02 Jan 2006 15:04:05 -0700", in UTC or local time.
std::string FormatRFC1123Z(Time t, bool utc);

// The UTC stamp of a log backup: "20060102.1504".
std::string BackupStamp(Time t);

// Go's Time.String without the monotonic reading: "2006-01-02 15:04:05.999999999 -0700 MST"
// (the fraction without trailing zeros, none at all for a whole second), in UTC or local time.
std::string TimeString(Time t, bool utc);

// Go's Time.String of a time that carries a monotonic reading: the above, then " m=+0.000707132"
// (mono is the reading, the time since the process started).
std::string TimeStringMono(Time t, Duration mono, bool utc);

}  // namespace bm::text
