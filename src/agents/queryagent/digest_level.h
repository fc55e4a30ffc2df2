// The digest level the sample and digest counter raises when new digests come too fast, as two
// slots, so that this folder needs no decoder and the decoders need nothing of this one. The agent
// name for metrics chooses it; tests hand in their own over a flags word of theirs.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "agents/proto/redis/digestlevel/digestlevel.h"

namespace bm::queryagent {

struct DigestLevel {
  // Raises the level one step; true when it was raised.
  std::function<bool()> Increase;
  // Back to the first level.
  std::function<void()> Reset;
};

// The slots of a Redis controller (which must outlive them).
DigestLevel redisDigestLevel(
    proto::redis::digestlevel::Level& level = proto::redis::digestlevel::instance());

// "bm_redis_query": the process-wide Redis controller; any other name: none.
std::optional<DigestLevel> digestLevelFor(std::string_view agent_name);

}  // namespace bm::queryagent
