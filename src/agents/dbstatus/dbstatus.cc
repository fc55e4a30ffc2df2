#include "agents/dbstatus/dbstatus.h"

#include <chrono>

namespace bm::dbstatus {

namespace {
constexpr std::chrono::duration<double> kAliveWindow{15.0};
}  // namespace

void Status::SetCheckPoint() {
  const SteadyTime now = clock_->steadyNow();
  std::lock_guard lock(mu_);
  last_ = now;
}

bool Status::IsAlive() const {
  const SteadyTime now = clock_->steadyNow();
  std::lock_guard lock(mu_);
  if (!last_) {
    return false;
  }
  return std::chrono::duration<double>(now - *last_) < kAliveWindow;
}

Status& Global() {
  static auto* status = new Status();
  return *status;
}

}  // namespace bm::dbstatus
