#include "agents/queryagent/event_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agents/checkin/test_rig.h"

namespace bm::queryagent {
namespace {

using checkin::testrig::FakeApi;

struct Failures {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // message, error

  EventFailure callback() {
    return [this](const api_client::Event& ev, const Error& err) {
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(ev.Message, err.text());
    };
  }
  std::vector<std::pair<std::string, std::string>> get() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

api_client::Event event(const std::string& message) {
  api_client::Event ev;
  ev.UUID = "0123456789abcdef0123456789abcdef";
  ev.Type = "High Distinct Query Rate";
  ev.Level = "warn";
  ev.Message = message;
  return ev;
}

// A plain answer, a server error and no client at all: the event reaches the fake once or the
// callback hears of the failure, on the sending thread, before the signal closes.
TEST(SendEventAsync, OutcomesReachTheCallback) {
  FakeApi api;
  ASSERT_TRUE(api.ok());
  struct Case {
    const char* name;
    int status;  // 0: no client
    bool fails;
  };
  const Case cases[] = {{"ok", 200, false}, {"server error", 500, true}, {"no client", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)api.fake->command({{"cmd", "clear"}});
    api.fake->script("POST", "/api/v2/events", nlohmann::json::array({{{"status", c.status}}}));
    Failures failures;
    auto client = c.status == 0 ? nullptr : processClient(api.client);
    auto done = SendEventAsync(client, event(c.name), failures.callback());
    ASSERT_TRUE(done->waitFor(std::chrono::seconds(30)));
    const auto seen = failures.get();
    if (c.fails) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first, c.name);
      EXPECT_FALSE(seen[0].second.empty());
      if (c.status == 0) {
        EXPECT_EQ(seen[0].second, "no API client");
      }
    } else {
      EXPECT_TRUE(seen.empty());
    }
    const auto posts = api.records("/events");
    ASSERT_EQ(posts.size(), c.status == 0 ? 0u : 1u);
    if (!posts.empty()) {
      const auto& body = posts[0]["json"];
      EXPECT_EQ(body["message"], c.name);
      EXPECT_EQ(body["group"], "system");
      EXPECT_EQ(body["type"], "High Distinct Query Rate");
    }
  }
}

// A call the API never answers does not hold up the caller: the call returns before the answer,
// and the client's time-out ends the send with a failure written by the callback.
TEST(SendEventAsync, ReturnsBeforeTheAnswer) {
  FakeApi api;
  ASSERT_TRUE(api.ok());
  api.fake->script("POST", "/api/v2/events", nlohmann::json::array({{{"action", "hang"}}}));
  api.client->setTimeout(std::chrono::seconds(2));
  Failures failures;
  auto done = SendEventAsync(processClient(api.client), event("held"), failures.callback());
  EXPECT_FALSE(done->isClosed());
  EXPECT_TRUE(
      testkit::waitFor([&] { return !api.records("/events").empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(failures.get().empty());
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(30)));
  ASSERT_EQ(failures.get().size(), 1u);
  EXPECT_EQ(failures.get()[0].first, "held");
}

}  // namespace
}  // namespace bm::queryagent
