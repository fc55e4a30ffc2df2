// The time texts of the runner's reports.
#pragma once

#include <string>

#include "core/base/select.h"
#include "core/base/time.h"

namespace bm::respawner {

// An instant as Go's Time.String writes it, with the monotonic reading: local date and time with
// up to nine fraction digits, the numeric zone offset, the zone name, then " m=" and the signed
// seconds of `mono` since the process started, with nine decimals.
std::string goTimeString(Time wall, SteadyTime mono);

// The header of a plain log line: local "2006/01/02 15:04:05 ".
std::string logDateTime(Time t);

}  // namespace bm::respawner
