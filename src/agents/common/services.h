// Small services of the agent frame: path-token replacement for the aggregator endpoints, the
// scrubbing of a client address into a metric-name component, and the identifiers of special
// query texts. Pure functions (the identifiers are computed once); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::common {

// `text` with the first `token` replaced by `replacement`, the three parts joined as path
// elements (empty ones dropped, the result cleaned). Unchanged, and not cleaned, when the token is
// empty or absent: ReplacePathPart("{RUNDIR}/x", "{RUNDIR}", "/run/") is "/run/x",
// ReplacePathPart("127.0.0.1:8034", "{RUNDIR}", "/run") stays as it is.
std::string ReplacePathPart(std::string_view text, std::string_view token,
                            std::string_view replacement);

// ReplacePathPart of each element in order; a missing list stays missing.
std::optional<std::vector<std::string>> ReplacePathPartSlice(
    const std::optional<std::vector<std::string>>& list, std::string_view token,
    std::string_view replacement);

// A client address as a metric-name component: "[x]..." is cut to x, any other text before its
// first ':', then scrubbed. "[::1]:6379" gives "1", "10.1.2.3:51234" gives "10_1_2_3"; an empty
// text stays empty, and a '[' without a ']' is scrubbed whole.
std::string ScrubOriginTag(std::string_view addr);

// The query identifiers of the special texts, computed once.
struct SpecialQueryIDs {
  uint64_t UnknownPreparedStatement;  // "unknown prepared statement"
  uint64_t Login;                     // "login"
  uint64_t MalformedQuery;            // "malformed query"
  uint64_t Empty;                     // ""
};
const SpecialQueryIDs& SpecialQueryIds();

// The identifier of "malformed query", which the sample filters read.
inline uint64_t MalformedQueryID() { return SpecialQueryIds().MalformedQuery; }

}  // namespace bm::common
