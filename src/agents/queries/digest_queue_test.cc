#include "agents/queries/digest_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/queries/fake_api_client.h"
#include "core/base/done.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "log/log.h"
#include "testing/log_capture.h"

namespace bm::queries {
namespace {

using polytick::ManualTickClock;

constexpr int64_t kStartSec = 1600000000;
constexpr Duration kWait = 20 * kSecond;

SteadyTime deadline() { return SteadyClock::now() + kWait; }

std::string digestOf(uint64_t id) { return "GET k" + std::to_string(id); }

// A queue on a real ticker paced by a stepped clock, its fake API and its check-in lines.
class Rig {
 public:
  // With `record`, check-in lines are kept here; without, they go to the process's table.
  explicit Rig(int64_t size = 500, int64_t lru = 20000, int obfuscation = 0, bool record = true)
      : ticker_(polytick::New(kSecond, kSecond, clock_)) {
    clock_.waitIdle();  // the ticker sleeps until the next whole second
    sub_ = ticker_->Subscribe("DigestQueue");
    CheckinFunc recorder;
    if (record) {
      recorder = [this](std::string_view task, std::string_view status) {
        std::lock_guard<std::mutex> lock(mu_);
        checkins_.push_back(std::string(task) + " " + std::string(status));
      };
    }
    auto q = NewDigestQueue(
        size, lru, obfuscation, &api_, sub_, [this] { quit_called_ = true; }, recorder);
    EXPECT_TRUE(q.has_value()) << q.error().text();
    q_ = *q;
  }
  ~Rig() {
    sub_->Unsubscribe();
    q_->Close();
    EXPECT_TRUE(q_->WaitSender(deadline()));
  }

  // One second on: the ticker ticks and the sender handles the tick to its end.
  void tick() {
    clock_.advance(kSecond);
    clock_.waitIdle();
    ticks_++;
    ASSERT_TRUE(q_->WaitTicksHandled(ticks_, deadline()));
  }
  // One second on, the tick left to the sender without waiting for it.
  void tickNoWait() {
    clock_.advance(kSecond);
    clock_.waitIdle();
  }
  QueueStatus offer(uint64_t id) { return q_->QueueQueryDigest(id, 0, "", digestOf(id)); }
  // Offers ids [from, to) and expects each to answer `want`.
  void offerRange(uint64_t from, uint64_t to, QueueStatus want) {
    for (uint64_t id = from; id < to; id++) {
      ASSERT_EQ(offer(id), want) << "id " << id;
    }
  }
  std::vector<std::string> checkins() {
    std::lock_guard<std::mutex> lock(mu_);
    return checkins_;
  }

  ManualTickClock clock_{Time::fromUnix(kStartSec, 0)};
  FakeApiClient api_;
  std::shared_ptr<polytick::Ticker> ticker_;
  std::shared_ptr<polytick::Subscriber> sub_;
  std::shared_ptr<DigestQueue> q_;
  uint64_t ticks_ = 0;
  std::atomic<bool> quit_called_{false};

 private:
  std::mutex mu_;
  std::vector<std::string> checkins_;
};

const std::string kStarted = "SendDigestsToAPI Started";
const std::string kOK = "SendDigestsToAPI OK";
const std::string kError = "SendDigestsToAPI Error";
const std::string kExited = "SendDigestsToAPI Exited";

constexpr auto k1 = QueueStatus::kQueued;
constexpr auto k2 = QueueStatus::kKnown;
constexpr auto k3 = QueueStatus::kFull;

TEST(DigestQueueTest, Offers) {
  struct Step {
    char op;  // 'o' offer id with its digest, 'e' offer id with an empty digest, 'f' fill ids
              // [id, id + 500) expecting 1 each, 't' tick
    uint64_t id;
    QueueStatus want;
    std::string after;  // String() after the step; empty: not checked
  };
  struct Case {
    const char* name;
    int64_t lru;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the same id twice: queued, then known and refreshed",
       20000,
       {
           {'o', 1, k1, "queue[500]:1 lru[20000]:{1}"},
           {'o', 2, k1, "queue[500]:2 lru[20000]:{2 1}"},
           {'o', 1, k2, "queue[500]:2 lru[20000]:{1 2}"},
           {'o', 18446744073709551615u, k1, "queue[500]:3 lru[20000]:{18446744073709551615 1 2}"},
       }},
      {"id 0 and an empty digest queue nothing",
       20000,
       {
           {'o', 0, k2, "queue[500]:0 lru[20000]:{}"},
           {'e', 5, k2, "queue[500]:0 lru[20000]:{}"},
           {'o', 5, k1, "queue[500]:1 lru[20000]:{5}"},
           {'e', 5, k2, "queue[500]:1 lru[20000]:{5}"},
       }},
      {"a full queue answers 3 and remembers nothing until a tick drains it",
       20000,
       {
           {'f', 1, k1, ""},
           {'o', 501, k3, ""},
           {'o', 501, k3, "queue[500]:500"},
           {'t', 0, k1, ""},
           {'o', 501, k1, "queue[500]:1"},
           {'o', 501, k2, ""},
       }},
      {"capacity 2 forgets the oldest id",
       2,
       {
           {'o', 1, k1, ""},
           {'o', 2, k1, ""},
           {'o', 3, k1, "queue[500]:3 lru[2]:{3 2}"},
           {'o', 2, k2, "queue[500]:3 lru[2]:{2 3}"},
           {'o', 1, k1, "queue[500]:4 lru[2]:{1 2}"},
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(500, c.lru);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (st.op) {
        case 'o':
          EXPECT_EQ(rig.offer(st.id), st.want);
          break;
        case 'e':
          EXPECT_EQ(rig.q_->QueueQueryDigest(st.id, 0, "", ""), st.want);
          break;
        case 'f':
          rig.offerRange(st.id, st.id + 500, st.want);
          break;
        case 't':
          rig.tick();
          break;
      }
      if (!st.after.empty()) {
        EXPECT_EQ(rig.q_->String().substr(0, st.after.size()), st.after);
      }
    }
  }
  EXPECT_EQ(QueueQueryDigest(nullptr, 1, 0, "", "GET k"), k2);
}

TEST(DigestQueueTest, RefusesSizesOutOfRange) {
  FakeApiClient api;
  auto ticker = polytick::New(kSecond, kSecond);
  struct Case {
    int64_t size, lru;
  };
  for (Case c : {Case{0, 1}, Case{1, 0}, Case{-1, 1}, Case{4294967296, 1}, Case{1, 4294967296}}) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.lru));
    auto q = NewDigestQueue(c.size, c.lru, 0, &api, ticker->Subscribe("DigestQueue"));
    ASSERT_FALSE(q.has_value());
    EXPECT_NE(q.error().text().find("out of range"), std::string::npos) << q.error().text();
  }
}

TEST(DigestQueueTest, BatchDoublesAfterThreeFullRunsWithABacklog) {
  Rig rig;
  uint64_t next = 1;
  for (int t = 0; t < 4; t++) {
    rig.offerRange(next, next + 200, k1);
    next += 200;
    rig.tick();
  }
  EXPECT_EQ(rig.api_.batchSizes(), (std::vector<size_t>{64, 64, 64, 128}));
  // In offer order, with their digests.
  auto calls = rig.api_.calls();
  uint64_t want = 1;
  for (const auto& call : calls) {
    for (const Query& q : call) {
      ASSERT_EQ(q.Id, want);
      EXPECT_EQ(q.Digest, digestOf(want));
      EXPECT_EQ(q.Created, 0u);
      EXPECT_EQ(q.Type, "");
      EXPECT_FALSE(q.Tags.has_value());
      want++;
    }
  }
  EXPECT_EQ(rig.checkins(), (std::vector<std::string>{kStarted, kOK, kOK, kOK, kOK}));
}

TEST(DigestQueueTest, FailureHalvesTheBatchAndForgetsAMajorBacklog) {
  struct Case {
    uint64_t pending;
    bool forgets;
  };
  for (Case c : {Case{300, true}, Case{251, true}, Case{250, false}, Case{200, false}}) {
    SCOPED_TRACE(std::to_string(c.pending) + " pending");
    Rig rig;
    rig.offerRange(1, c.pending + 1, k1);
    rig.api_.failNext("Put \"https://api/queries\": EOF");
    rig.tick();
    rig.offerRange(1, c.pending + 1, c.forgets ? k1 : k2);
    rig.tick();
    EXPECT_EQ(rig.api_.batchSizes(), (std::vector<size_t>{64, 32}));
    auto calls = rig.api_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].front().Id, 1u);  // the kept or offered-again records, from the first
    EXPECT_EQ(calls[1].back().Id, 32u);
    EXPECT_EQ(rig.checkins(), (std::vector<std::string>{kStarted, kError, kOK}));
  }
}

TEST(DigestQueueTest, BatchNeverDropsBelowOne) {
  Rig rig;
  rig.offerRange(1, 11, k1);
  for (int i = 0; i < 8; i++) {
    rig.api_.failNext("down");
    rig.tick();
  }
  rig.tick();
  EXPECT_EQ(rig.api_.batchSizes(), (std::vector<size_t>{10, 10, 10, 8, 4, 2, 1, 1, 1}));
}

TEST(DigestQueueTest, ObfuscationAboveOneSendsEmptyDigests) {
  for (int level : {0, 1, 2, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    Rig rig(500, 20000, level);
    rig.offerRange(1, 4, k1);
    rig.tick();
    auto calls = rig.api_.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 3u);
    for (const Query& q : calls[0]) {
      EXPECT_EQ(q.Digest, level > 1 ? "" : digestOf(q.Id));
    }
  }
}

// The orderly shutdown: the subscription is withdrawn, then the queue closed.
TEST(DigestQueueTest, EndsWithAPendingTickSendEverythingInOneCall) {
  Rig rig;
  rig.offerRange(1, 101, k1);
  rig.api_.hold();
  rig.tickNoWait();
  ASSERT_TRUE(rig.api_.waitHeld());
  rig.offerRange(101, 151, k1);
  rig.tickNoWait();  // left pending while the first batch is held
  rig.sub_->Unsubscribe();
  rig.q_->Close();
  rig.api_.release();
  ASSERT_TRUE(rig.q_->WaitSender(deadline()));
  auto calls = rig.api_.calls();
  ASSERT_EQ(rig.api_.batchSizes(), (std::vector<size_t>{64, 86}));
  EXPECT_EQ(calls[1].front().Id, 65u);
  EXPECT_EQ(calls[1].back().Id, 150u);
  EXPECT_EQ(rig.checkins(), (std::vector<std::string>{kStarted, kOK, kExited}));
  EXPECT_TRUE(rig.quit_called_);
}

TEST(DigestQueueTest, EndsWithoutATickSendNothing) {
  Rig rig;
  rig.offerRange(1, 11, k1);
  rig.sub_->Unsubscribe();
  rig.q_->Close();
  ASSERT_TRUE(rig.q_->WaitSender(deadline()));
  EXPECT_TRUE(rig.api_.calls().empty());
  EXPECT_EQ(rig.checkins(), (std::vector<std::string>{kStarted, kExited}));
  EXPECT_TRUE(rig.quit_called_);
}

// AllSent tells the shutdown whether the sender still holds records worth its next tick: not
// while a record waits in the queue, is being sent or is kept after a failed send; again once the
// API took it or a major backlog was given up.
TEST(DigestQueueTest, AllSentOnlyOnceNothingWaits) {
  Rig rig;
  EXPECT_TRUE(rig.q_->AllSent());
  rig.offerRange(1, 101, k1);
  EXPECT_FALSE(rig.q_->AllSent());
  rig.api_.hold();
  rig.tickNoWait();
  ASSERT_TRUE(rig.api_.waitHeld());
  EXPECT_FALSE(rig.q_->AllSent());  // the batch is on its way, not yet taken
  rig.api_.release();
  rig.ticks_ = 1;
  ASSERT_TRUE(rig.q_->WaitTicksHandled(rig.ticks_, deadline()));
  EXPECT_FALSE(rig.q_->AllSent());  // 36 of the 100 are still held
  rig.tick();
  EXPECT_TRUE(rig.q_->AllSent());
  rig.offerRange(101, 111, k1);
  rig.api_.failNext("down");
  rig.tick();
  EXPECT_FALSE(rig.q_->AllSent());  // a minor backlog is kept for the next tick
  rig.tick();
  EXPECT_TRUE(rig.q_->AllSent());
  rig.offerRange(201, 501, k1);
  rig.api_.failNext("down");
  rig.tick();
  EXPECT_TRUE(rig.q_->AllSent());  // a major backlog is given up (offered again when next seen)
  EXPECT_EQ(rig.api_.batchSizes(), (std::vector<size_t>{64, 36, 10, 10, 32}));
}

TEST(DigestQueueTest, BatchInProgressIsCompletedWhenTheTicksEnd) {
  Rig rig;
  rig.offerRange(1, 101, k1);
  rig.api_.failNext("slow and then failed");
  rig.api_.hold();
  rig.tickNoWait();
  ASSERT_TRUE(rig.api_.waitHeld());
  rig.sub_->Unsubscribe();
  rig.api_.release();
  ASSERT_TRUE(rig.q_->WaitSender(deadline()));
  EXPECT_EQ(rig.api_.batchSizes(), (std::vector<size_t>{64}));
  EXPECT_EQ(rig.checkins(), (std::vector<std::string>{kStarted, kError, kExited}));
}

TEST(DigestQueueTest, ReportsToTheProcessCheckinTable) {
  checkin::Table& table = checkin::processTable();
  {
    Rig rig(500, 20000, 0, false);
    rig.tick();  // nothing to send
    EXPECT_EQ(table.Get("SendDigestsToAPI"), "Started");
    rig.offerRange(1, 3, k1);
    rig.tick();
    EXPECT_EQ(table.Get("SendDigestsToAPI"), "OK");
    rig.offerRange(3, 5, k1);
    rig.api_.failNext("down");
    rig.tick();
    EXPECT_EQ(table.Get("SendDigestsToAPI"), "Error");
  }
  EXPECT_EQ(table.Get("SendDigestsToAPI"), "Exited");  // after an error, not "ExitedOK"
}

TEST(DigestQueueTest, LogLines) {
  testkit::LogCapture capture(log::INFO);
  {
    Rig rig;
    log::SetLevel(log::DEBUG);
    rig.offerRange(1, 9, k1);
    rig.offerRange(0xabcdef0123456789u, 0xabcdef0123456789u + 1, k1);
    rig.tick();
    std::string text = capture.lines->take();
    EXPECT_NE(text.find("-> QueryAPI: [0000000000000001 0000000000000002 0000000000000003 "
                        "0000000000000004 0000000000000005 0000000000000006 ...(3 more)]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Sent 9 Digests to the API without error\n"), std::string::npos) << text;

    rig.offerRange(0xabcdef0123456789u + 1, 0xabcdef0123456789u + 2, k1);
    rig.api_.failNext("HTTP Status Code: 503 Service Unavailable");
    rig.tick();
    text = capture.lines->take();
    EXPECT_NE(text.find("-> QueryAPI: [abcdef012345678a]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[WARN]"), std::string::npos) << text;
    EXPECT_NE(text.find("error sending 1 digests to the API: HTTP Status Code: 503 Service "
                        "Unavailable\n"),
              std::string::npos)
        << text;

    log::SetLevel(log::INFO);
    rig.tick();  // the kept record again
    text = capture.lines->take();
    EXPECT_EQ(text.find("QueryAPI"), std::string::npos) << text;
    EXPECT_EQ(text.find("Sent"), std::string::npos) << text;
  }
}

TEST(DigestQueueTest, HandleMayGoFirst) {
  FakeApiClient api;
  ManualTickClock clock{Time::fromUnix(kStartSec, 0)};
  auto ticker = polytick::New(kSecond, kSecond, clock);
  auto sub = ticker->Subscribe("DigestQueue");
  Done quit;
  {
    auto q = NewDigestQueue(500, 100, 0, &api, sub, [&] { quit.close(); });
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ((*q)->QueueQueryDigest(7, 0, "", "GET k"), k1);
  }
  clock.waitIdle();
  clock.advance(kSecond);
  clock.waitIdle();
  ASSERT_TRUE(api.waitCalls(1));
  sub->Unsubscribe();
  sub.reset();
  ticker.reset();  // joins the ticker; the sender ends with its queue
  // With the handle gone, the sender's end is seen through its quit function.
  EXPECT_TRUE(quit.waitFor(kWait));
}

// Offers race the sender's eviction after failures; run under the thread sanitizer.
TEST(DigestQueueTest, OffersRaceEvictions) {
  Rig rig(500, 1000);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> offers{0};
  std::thread offerer([&] {
    uint64_t id = 1;
    while (!stop) {
      QueueStatus st = rig.offer(id);
      if (st != k1 && st != k2 && st != k3) {
        bad++;
      }
      offers++;
      id = id % 3000 + 1;
    }
  });
  for (int t = 0; t < 30; t++) {
    // 2000 offers of a 3000-id cycle hold at least 1000 the set of 1000 does not know, so
    // every tick finds records to send.
    uint64_t base = offers.load();
    while (offers.load() < base + 2000) {
      std::this_thread::yield();
    }
    if (t % 3 != 2) {
      rig.api_.failNext("down");
    }
    rig.tick();
  }
  stop = true;
  offerer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(rig.api_.calls().size(), 30u);
  std::string s = rig.q_->String();
  EXPECT_EQ(s.rfind("queue[500]:", 0), 0u) << s;
}

}  // namespace
}  // namespace bm::queries
