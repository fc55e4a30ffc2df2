// Hosted-API events sent off the caller's thread. A counter or metrics task that must report an
// event hands it here and goes on at once: one call may take up to the client's 60 s time-out, and
// a task waiting that long stops reading its queue, so its writers (and behind them the capture)
// would wait too.
//
// Each send runs on a short detached thread of its own that owns its copy of the event and a share
// of the client; the failure lines are written there, by the caller's callback. Any thread may
// call SendEventAsync.
#pragma once

#include <functional>
#include <memory>

#include "api-client/api_client.h"
#include "core/base/done.h"
#include "core/base/result.h"

namespace bm::queryagent {

// Writes what a failed creation must say. Runs on the sending thread (or on the caller's, when no
// thread could be started) with the event as it was handed in and the error.
using EventFailure = std::function<void(const api_client::Event& event, const Error& error)>;

// Creates `event` through `client` on a thread named "SendEvent" and returns at once. A missing
// client fails with "no API client". The returned signal closes once the call ended and any
// failure lines are written; callers that do not wait for it simply drop it.
std::shared_ptr<Done> SendEventAsync(std::shared_ptr<api_client::Client> client,
                                     api_client::Event event, EventFailure on_failure);

// A share of a client that lives for the process (NewClient's), which no share ever deletes.
std::shared_ptr<api_client::Client> processClient(api_client::Client* client);

}  // namespace bm::queryagent
