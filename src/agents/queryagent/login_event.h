// Authentication outcomes for the authentication counter, and the process-wide queue they come
// on. Nothing in this agent writes one; the frame may install the queue before the counter starts.
// The holder is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/chan.h"

namespace bm::queryagent {

// One byte: 0 blocked, 1 failure, any other value counts as other.
enum class LoginEvent : uint8_t {
  Blocked = 0,
  Failure = 1,
};

using LoginEvents = Chan<LoginEvent>;

// The process-wide `loginEvents`: none until the frame sets one.
std::shared_ptr<LoginEvents> GetLoginEvents();
void SetLoginEvents(std::shared_ptr<LoginEvents> events);
// Empties the holder when it still holds `events`.
void clearLoginEvents(const LoginEvents* events);

}  // namespace bm::queryagent
