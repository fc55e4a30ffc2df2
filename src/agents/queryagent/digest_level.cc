#include "agents/queryagent/digest_level.h"

namespace bm::queryagent {

DigestLevel redisDigestLevel(proto::redis::digestlevel::Level& level) {
  return DigestLevel{[&level] { return level.Increase(); }, [&level] { level.Reset(); }};
}

std::optional<DigestLevel> digestLevelFor(std::string_view agent_name) {
  if (agent_name == "bm_redis_query") {
    return redisDigestLevel();
  }
  return std::nullopt;
}

}  // namespace bm::queryagent
