// Test rigs shared by the health-reporting tests (check-in, features, API traffic): a log
// capture, the fake hosted API over HTTPS with a client on it, and a shared ticker on a stepped
// clock whose reader reports each handled tick. For tests only; call from the test's thread.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api-client/api_client.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/net_kit.h"
#include "xnet/http/http.h"

namespace bm::checkin::testrig {

// The process log while it lives, at debug unless a level is given, without a date header.
using LogCapture = testkit::LogCapture;

// The fake hosted API over HTTPS (a CA1 certificate trusted as the system root) and a client of
// it with the token "T".
class FakeApi {
 public:
  FakeApi() {
    if (!pki.ok()) {
      return;
    }
    setenv("SSL_CERT_FILE", pki.ca1.c_str(), 1);
    xnet::http::SetDefaultTransport(xnet::http::makeTransport({}));
    testkit::HttpFake::Options o;
    o.script = testkit::fakePath("fake_api.py");
    o.tls = pki.server;
    o.extra_args = {"--token", "T"};
    fake = std::make_unique<testkit::HttpFake>(o);
    if (!fake->ok()) {
      return;
    }
    api_client::SetBaseURL(baseURL());
    client = api_client::NewClient("T");
  }
  bool ok() const { return client != nullptr; }
  std::string baseURL() const {
    return "https://localhost:" + std::to_string(fake->port()) + "/api";
  }

  // The records of requests whose path ends with `suffix`.
  std::vector<nlohmann::json> records(std::string_view suffix) {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake->records()) {
      const std::string path = r["path"];
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(),
                                                       suffix.data(), suffix.size()) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }

  testkit::TestPki pki;
  std::unique_ptr<testkit::HttpFake> fake;
  api_client::Client* client = nullptr;
};

// The shared ticker on a stepped clock. The loop under test gets `queue()` and calls `handled`
// after each tick; step() moves the clock and waits until the loop has handled the tick that the
// step set off, so a test's next action never races with the loop.
class SteppedTicker {
 public:
  // The clock starts half a second into a whole minute, so each step of a second sets off one
  // tick of the second it lands in.
  explicit SteppedTicker(Time start = Time::fromUnix(1600000020, 500 * 1000 * 1000))
      : clock(start) {
    ticker = polytick::New(Duration::zero(), kSecond, clock);
    sub = ticker->Subscribe("loop");
    (void)sub->C();  // started now, so that no tick is held back until the loop first reads
  }
  ~SteppedTicker() { stop(); }
  SteppedTicker(const SteppedTicker&) = delete;
  SteppedTicker& operator=(const SteppedTicker&) = delete;

  polytick::TickQueue& queue() { return sub->C(); }
  // For the loop's per-tick callback.
  void handled(ts::Ts t) {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = t;
    ++count_;
    cv_.notify_all();
  }
  ts::Ts now() const { return static_cast<ts::Ts>(clock.now().unixSeconds()); }
  // Moves the clock by `d` and waits until the loop has handled the tick of the new second.
  bool step(Duration d = kSecond) {
    clock.waitIdle(1);
    clock.advance(d);
    const ts::Ts want = now();
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return last_ == want; });
  }
  // Waits until `handled` has been called `n` times in all.
  bool waitHandled(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
  }
  int handledCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  void stop() {
    if (ticker) {
      ticker->Stop();
    }
  }

  polytick::ManualTickClock clock;
  std::shared_ptr<polytick::Ticker> ticker;
  std::shared_ptr<polytick::Subscriber> sub;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ts::Ts> last_;
  int count_ = 0;
};

}  // namespace bm::checkin::testrig
