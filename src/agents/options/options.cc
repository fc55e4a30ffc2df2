#include "agents/options/options.h"

#include <cstdlib>
#include <mutex>

#include "log/log.h"

namespace bm::options {

bool IsSupervisorChild() {
  const char* value = std::getenv("__BM_SUPERVISOR");
  bool child = value != nullptr && *value != '\0';
  static std::once_flag logged;
  std::call_once(logged, [child] { log::Debugf("IsSupervisorChild {}", child); });
  return child;
}

}  // namespace bm::options
