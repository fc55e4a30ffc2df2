// Pieces of the start-up that ConfigInit runs in order, kept apart so that tests can call them on
// their own. Main flow only, like ConfigInit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/snifferagent/snifferagent.h"
#include "config/config.h"
#include "core/base/result.h"

namespace bm::snifferagent::detail {

// Marks the frame's hidden options, and the query pipeline's `query-log` and
// `max-sample-length`.
void hideOptions(config::Config& cfg);
// Registers the frame's options on `cfg`; `api-token` becomes sensitive.
void registerOptions(config::Config& cfg);

// The log file in `logDir`: the cleaned join of the directory and "<program>_<host>.log"; an
// empty directory gives the bare name.
std::string logFilePath(std::string_view logDir, std::string_view program, uint64_t host);

// The first out-of-range value of the frame's own options, as the whole fatal text.
Status checkOptionRanges(const Options& o);

// The options a fetched configuration may never set (programs, files, directories, sockets,
// endpoints, credentials, trust).
const std::vector<std::string_view>& localOnlyOptions();
// Takes the local-only names and `dyn-sample-text` out of a fetched table; answers the local-only
// names that were there, in the order of localOnlyOptions.
std::vector<std::string> dropLocalOnly(std::map<std::string, std::string>& fetched);

// The error of the network set-up with every trace of the password in `proxy` masked as
// "xxxxx".
std::string redactProxyError(std::string_view proxy, std::string_view error);

}  // namespace bm::snifferagent::detail
