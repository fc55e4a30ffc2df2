#include "agents/proto/redis/digestlevel/digestlevel.h"

namespace bm::proto::redis::digestlevel {

bool Level::Increase() {
  std::lock_guard lock(mu_);
  if (level_ >= 1) {
    return false;
  }
  level_ = 1;
  flags_.store(kFlagsByLevel[1], std::memory_order_release);
  return true;
}

void Level::Reset() {
  std::lock_guard lock(mu_);
  level_ = 0;
  flags_.store(kFlagsByLevel[0], std::memory_order_release);
}

int Level::value() const {
  std::lock_guard lock(mu_);
  return level_;
}

Level& instance() {
  static Level* level = new Level();  // never destroyed: counters may outlive static teardown
  return *level;
}

bool Increase() { return instance().Increase(); }
void Reset() { instance().Reset(); }

}  // namespace bm::proto::redis::digestlevel
