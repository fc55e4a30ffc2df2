#include "agents/queryagent/login_event.h"

#include <mutex>
#include <utility>

#include "core/base/mutex.h"

namespace bm::queryagent {

namespace {

bm::Mutex& holderMutex() {
  static auto* mu = new bm::Mutex();
  return *mu;
}

std::shared_ptr<LoginEvents>& holder() {
  static auto* events = new std::shared_ptr<LoginEvents>();
  return *events;
}

}  // namespace

std::shared_ptr<LoginEvents> GetLoginEvents() {
  std::lock_guard<bm::Mutex> lock(holderMutex());
  return holder();
}

void SetLoginEvents(std::shared_ptr<LoginEvents> events) {
  std::lock_guard<bm::Mutex> lock(holderMutex());
  holder() = std::move(events);
}

void clearLoginEvents(const LoginEvents* events) {
  std::lock_guard<bm::Mutex> lock(holderMutex());
  if (holder().get() == events) {
    holder().reset();
  }
}

}  // namespace bm::queryagent
