#include "agents/queryagent/event_sender.h"

#include <string>
#include <system_error>
#include <utility>

#include "core/base/task.h"

namespace bm::queryagent {

namespace {

void sendNow(const std::shared_ptr<api_client::Client>& client, api_client::Event& event,
             const EventFailure& on_failure) {
  if (client == nullptr) {
    if (on_failure) {
      on_failure(event, Error("no API client"));
    }
    return;
  }
  // Create fills in the group; the failure lines see the event as it was sent.
  const api_client::CallResult r = client->Events.Create(event);
  if (!r.status && on_failure) {
    on_failure(event, r.status.error());
  }
}

}  // namespace

std::shared_ptr<Done> SendEventAsync(std::shared_ptr<api_client::Client> client,
                                     api_client::Event event, EventFailure on_failure) {
  auto done = std::make_shared<Done>();
  // The thread holds its own copies; the caller's may go away at once.
  auto ev = std::make_shared<api_client::Event>(std::move(event));
  auto fail = std::make_shared<EventFailure>(std::move(on_failure));
  try {
    goPlain("SendEvent", [client, ev, fail, done] {
      sendNow(client, *ev, *fail);
      done->close();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the event is lost, and said so here.
    if (*fail) {
      (*fail)(*ev, Error(std::string("can't start the event sender: ") + e.what()));
    }
    done->close();
  }
  return done;
}

std::shared_ptr<api_client::Client> processClient(api_client::Client* client) {
  // The aliasing form shares no control block, so no share deletes the client.
  return std::shared_ptr<api_client::Client>(std::shared_ptr<void>(), client);
}

}  // namespace bm::queryagent
