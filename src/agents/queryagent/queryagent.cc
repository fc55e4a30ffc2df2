#include "agents/queryagent/queryagent.h"

namespace bm::queryagent {

config::StringChoose& SupportIPv6() {
  static auto* choice =
      new config::StringChoose(config::NewStringChoose("auto", {"false", "true"}));
  return *choice;
}

std::set<uint64_t>& DebugQueries() {
  static auto* ids = new std::set<uint64_t>();
  return *ids;
}

}  // namespace bm::queryagent
