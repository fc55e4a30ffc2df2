// Values of the query agent that exist from process start, for options the frame registers: the
// choice behind `support-ipv6` and the set of query identifiers that `debug-queries` fills.
// Written on the main flow during start-up, read afterwards without locks; never destroyed.
#pragma once

#include <cstdint>
#include <set>

#include "config/value.h"

namespace bm::queryagent {

// NewStringChoose("auto", {"false", "true"}).
config::StringChoose& SupportIPv6();

// Empty until the option fills it.
std::set<uint64_t>& DebugQueries();

}  // namespace bm::queryagent
