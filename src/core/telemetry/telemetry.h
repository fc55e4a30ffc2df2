// Metric-name texts: the scrubbing of one dot-separated name component and the folding of digit
// runs. Both work on bytes, not characters, keep no state, and are safe from any thread. Each call
// allocates its answer.
#pragma once

#include <string>
#include <string_view>

namespace bm::telemetry {

// The prefix of the agent's own metric names.
inline constexpr std::string_view kAgentMetricsPrefix = "agents.bm_redis_query.";

// One metric-name component from any text: 'a'-'z', '0'-'9' and '?' are kept, 'A'-'Z' are
// lower-cased, and every run of other bytes (punctuation, blanks, '_', '.', each byte of a
// multi-byte character) becomes one '_', except at the start, where it is dropped.
// "--Eth0.1" gives "eth0_1"; "Hello World!" gives "hello_world_"; "_" gives "".
std::string ScrubMetricNameComponent(std::string_view in);

// The text with each maximal run of ASCII digits replaced by one '?': "a1b22" gives "a?b?".
std::string DigestNumbers(std::string_view in);

}  // namespace bm::telemetry
