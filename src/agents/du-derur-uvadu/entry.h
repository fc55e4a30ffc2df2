// The Redis agent on the generic sniffer frame: its identity, its two options, the frame defaults
// it replaces, and the Redis settings applied once every option source has been merged.
//
// configInit runs once on the main flow of control before any task starts; it ends the process
// only through the frame's option handling. The digest-mode choice lives for the whole process.
#pragma once

#include <string>

#include "agents/proto/tcp/sniffer/handler.h"
#include "config/value.h"

namespace bm::du_derur_uvadu {

inline constexpr const char* kProgramName = "du-derur-uvadu";
inline constexpr const char* kVersion = "1.8.429";

// The build line made at build time:
// "# Built <time> with <toolchain> <platform> (static) at <revision>".
extern const char* const kBuildLine;

// Option `digest-mode`, over the four words and their digest flags.
config::StringChoose& DigestMode();

// Sets the identity and the replaced defaults, registers the agent's options, runs the frame's
// start-up and applies the Redis settings.
void configInit();

// One Redis request decoder per client connection, sending on the frame's query-event queue.
proto::tcp::sniffer::TcpConnectionHandlerFactory redisHandlerFactory();

}  // namespace bm::du_derur_uvadu
