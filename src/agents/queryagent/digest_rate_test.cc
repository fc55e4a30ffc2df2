// The digest-rate limiter end to end: the sample and digest counter on a real ticker over a
// stepped clock, 30 new digests every simulated second, the event going to the fake hosted API
// over HTTPS, and the digest level over a flags word of the test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/checkin/test_rig.h"
#include "agents/queryagent/counters.h"
#include "agents/queryagent/event_sender.h"
#include "testing/test_kit.h"

namespace bm::queryagent {
namespace {

using checkin::testrig::FakeApi;
using checkin::testrig::LogCapture;
using checkin::testrig::SteppedTicker;
using dbagent::SampleDigestState;

constexpr auto kWait = std::chrono::seconds(30);
const std::string kAvg = "agents.bm_redis_query.digests.avg_tput";
const std::string kHigh = "agents.bm_redis_query.digests.high_rate";

struct Seen {
  ts::Ts at = 0;
  double avg = -1;
  bool high = false;
};

// The counter under test, with a reader of its samples that reports each one to the ticker.
class LimiterRig {
 public:
  LimiterRig(api_client::Client* client, const CounterSettings& settings) {
    task_ = std::thread([this, client, settings] {
      TrackSamplesDigests(client == nullptr ? nullptr : processClient(client), dropped,
                          ticker.queue(), stats, settings, ticker.clock, redisDigestLevel(level));
    });
    reader_ = std::thread([this] {
      while (std::optional<telemetry::Sample> s = stats.recv()) {
        Seen seen;
        seen.at = s->Timestamp;
        if (const telemetry::Specimen* p = s->Points.find(kAvg)) {
          seen.avg = p->Value;
        }
        seen.high = s->Points.find(kHigh) != nullptr;
        {
          std::lock_guard<std::mutex> lock(mu_);
          seen_.push_back(seen);
        }
        ticker.handled(s->Timestamp);
      }
    });
  }
  ~LimiterRig() {
    ticker.stop();
    task_.join();
    stats.close();
    reader_.join();
  }

  // One simulated second: 30 new digests and a few other codes, taken in before the clock moves.
  void second(bool wait_for_tick = true) {
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(dropped.send(SampleDigestState::digests_sent));
      ASSERT_TRUE(dropped.send(SampleDigestState::samples_dropped));
    }
    ASSERT_TRUE(
        testkit::waitFor([&] { return dropped.size() == 0; }, kWait, std::chrono::milliseconds(1)));
    if (wait_for_tick) {
      ASSERT_TRUE(ticker.step());
    } else {
      ticker.clock.waitIdle(1);
      ticker.clock.advance(kSecond);
    }
  }
  // Runs seconds until a sample shows a high rate (after `from` samples); its index, or -1.
  int runUntilHigh(size_t from, int max_seconds = 420) {
    for (int i = 0; i < max_seconds; ++i) {
      second();
      if (::testing::Test::HasFatalFailure()) {
        return -1;
      }
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t k = from; k < seen_.size(); ++k) {
        if (seen_[k].high) {
          return static_cast<int>(k);
        }
      }
    }
    return -1;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  SteppedTicker ticker;
  Chan<dbagent::SampleDigestCodes> dropped{1024};
  Chan<telemetry::Sample> stats{64};
  std::atomic<uint32_t> flags{1};
  proto::redis::digestlevel::Level level{flags};

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread task_;
  std::thread reader_;
};

CounterSettings settings() {
  CounterSettings s;
  s.hostId = 4242;
  return s;
}

TEST(DigestRateLimiter, RaisesTheLevelOnceWithOneEvent) {
  FakeApi api;
  ASSERT_TRUE(api.ok());
  LimiterRig rig(api.client, settings());
  const ts::Ts start = rig.ticker.now();
  const int high = rig.runUntilHigh(0);
  ASSERT_GE(high, 0);
  std::vector<Seen> seen = rig.seen();
  const ts::Ts high_at = seen[high].at;
  EXPECT_GE(high_at - start, 270u);
  EXPECT_LE(high_at - start, 361u);  // the tick after the Inc that made it high
  EXPECT_EQ(seen[high].avg, 30);
  // Before: the average held just under the threshold once it was over it.
  bool saw_nine = false;
  for (int k = 0; k < high; ++k) {
    EXPECT_FALSE(seen[k].high);
    EXPECT_TRUE(seen[k].avg == 0 || seen[k].avg == 9) << seen[k].avg;
    saw_nine = saw_nine || seen[k].avg == 9;
  }
  EXPECT_TRUE(saw_nine);
  EXPECT_EQ(rig.flags.load(), 4u);

  ASSERT_TRUE(testkit::waitFor([&] { return api.records("/events").size() == 1; }, kWait));
  const nlohmann::json ev = api.records("/events")[0]["json"];
  EXPECT_EQ(api.records("/events")[0]["method"], "POST");
  EXPECT_EQ(ev["type"], "High Distinct Query Rate");
  EXPECT_EQ(ev["level"], "warn");
  EXPECT_EQ(ev["group"], "system");
  EXPECT_EQ(ev["digest"], "0");
  EXPECT_EQ(ev["metric"], kAvg);
  EXPECT_EQ(ev["host"], 4242);
  EXPECT_EQ(ev["uuid"].get<std::string>().size(), 32u);
  EXPECT_EQ(ev["start"], high_at);
  EXPECT_NE(ev["message"].get<std::string>().find("~30.0 new queries / sec"), std::string::npos)
      << ev["message"];

  // A fresh detector: the next tick reads 0, and a second high period raises nothing.
  rig.second();
  seen = rig.seen();
  EXPECT_EQ(seen.back().avg, 0);
  const int again = rig.runUntilHigh(seen.size());
  ASSERT_GE(again, 0);
  rig.second();
  EXPECT_TRUE(rig.seen().back().high) << "reported on every tick while the rate stays high";
  EXPECT_EQ(api.records("/events").size(), 1u);
  EXPECT_EQ(rig.flags.load(), 4u);
}

TEST(DigestRateLimiter, FailedEventIsLoggedAndTheLevelStaysRaised) {
  FakeApi api;
  ASSERT_TRUE(api.ok());
  api.fake->script("POST", "/api/v2/events", nlohmann::json::array({{{"status", 500}}}));
  LogCapture log(log::INFO);
  LimiterRig rig(api.client, settings());
  ASSERT_GE(rig.runUntilHigh(0), 0);
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        return log.lines->count("[INFO] pid[" + std::to_string(::getpid()) +
                                "] High distinct query rate detected at ~30.0 new queries / "
                                "sec. The digest level has been increased") == 1;
      },
      kWait))
      << log.lines->joined();
  EXPECT_EQ(log.lines->count("[WARN] pid[" + std::to_string(::getpid()) +
                             "] Failed to send high distinct query rate event:"),
            1)
      << log.lines->joined();
  EXPECT_EQ(rig.flags.load(), 4u);
  EXPECT_EQ(api.records("/events").size(), 1u);
}

// An API that holds the event unanswered (the client waits up to its 60 s time-out) does not
// hold the counter: the ticks after the raise are reported at once.
TEST(DigestRateLimiter, HeldEventDoesNotStopTheCounter) {
  LogCapture log(log::INFO);
  FakeApi api;
  ASSERT_TRUE(api.ok());
  api.fake->script("POST", "/api/v2/events", nlohmann::json::array({{{"action", "hang"}}}));
  LimiterRig rig(api.client, settings());
  const int high = rig.runUntilHigh(0);
  ASSERT_GE(high, 0);
  ASSERT_TRUE(testkit::waitFor([&] { return api.records("/events").size() == 1; }, kWait));
  for (int i = 0; i < 3; ++i) {
    rig.second();
  }
  EXPECT_EQ(rig.seen().size(), static_cast<size_t>(high) + 4);
  EXPECT_EQ(rig.flags.load(), 4u);
  // The held event fails once the API goes. Its sender's last line is the event's message, after
  // the warning: once it is written the sender is done with the connection and the log, before
  // the test program exits and tears down what the sender uses.
  api.fake.reset();
  EXPECT_TRUE(testkit::waitFor(
      [&] {
        const std::string all = log.lines->joined();
        const size_t warn = all.find("Failed to send high distinct query rate event");
        return warn != std::string::npos &&
               all.find("High distinct query rate detected", warn) != std::string::npos;
      },
      kWait))
      << log.lines->joined();
}

TEST(DigestRateLimiter, AutolimitOffReportsButNeverRaises) {
  FakeApi api;
  ASSERT_TRUE(api.ok());
  CounterSettings s = settings();
  s.autolimitDigestRate = false;
  LimiterRig rig(api.client, s);
  const int high = rig.runUntilHigh(0);
  ASSERT_GE(high, 0);
  rig.second();
  EXPECT_TRUE(rig.seen().back().high);
  EXPECT_EQ(rig.seen().back().avg, 30) << "the detector is kept";
  EXPECT_EQ(rig.flags.load(), 1u);
  EXPECT_TRUE(api.records("/events").empty());
}

TEST(DigestRateLimiter, DryRunCountsButSendsNoSample) {
  CounterSettings s = settings();
  s.dryRun = true;
  LimiterRig rig(nullptr, s);
  // Without samples to wait for, the clock moves as soon as the ticker sleeps again, so where the
  // first seconds fall depends on how the threads started: the level is raised after 361
  // simulated seconds, or (seen under AddressSanitizer) after 451.
  for (int i = 0; i < 1000 && rig.flags.load() != 4; ++i) {
    rig.second(false);
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_TRUE(testkit::waitFor([&] { return rig.flags.load() == 4; }, kWait));
  EXPECT_TRUE(rig.seen().empty());
}

}  // namespace
}  // namespace bm::queryagent
