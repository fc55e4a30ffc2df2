#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/chan.h"
#include "core/base/done.h"
#include "core/base/select.h"
#include "core/base/time.h"
#include "core/polytick/tick_clock.h"

namespace bm::polytick {
namespace {

constexpr int64_t kStartSec = 1600000000;

// A ticker on a stepped clock that starts a quarter second past a whole second.
class TickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ticker_ = New(kSecond, kSecond, clock_);
    clock_.waitIdle();  // the task sleeps until the next whole second
  }
  // Moves the clock and waits until the ticker has delivered what the step set off.
  void step(Duration d = kSecond) {
    clock_.advance(d);
    clock_.waitIdle();
  }
  // Up to the first tick, at kStartSec + 1.
  void toFirstTick() { step(750 * kMillisecond); }
  static Time at(int64_t sec) { return Time::fromUnix(kStartSec + sec, 0); }

  ManualTickClock clock_{Time::fromUnix(kStartSec, 250000000)};
  std::shared_ptr<Ticker> ticker_;
};

TEST(TickerAlignmentTest, FirstTickAtTheAlignedInstantThenEveryPeriod) {
  struct Case {
    const char* name;
    Time start;
    Duration offset;
    Time first;  // wall time of the first tick
  };
  const Case cases[] = {
      {"quarter past", Time::fromUnix(kStartSec, 250000000), kSecond,
       Time::fromUnix(kStartSec + 1, 0)},
      {"exactly on a second", Time::fromUnix(kStartSec, 0), kSecond,
       Time::fromUnix(kStartSec + 1, 0)},
      {"a nanosecond before", Time::fromUnix(kStartSec, 999999999), kSecond,
       Time::fromUnix(kStartSec + 1, 0)},
      {"half-second offset", Time::fromUnix(kStartSec, 100000000), 500 * kMillisecond,
       Time::fromUnix(kStartSec, 500000000)},
      {"negative offset: one period after the start", Time::fromUnix(kStartSec, 250000000),
       -kSecond, Time::fromUnix(kStartSec + 1, 250000000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTickClock clock(c.start);
    auto ticker = New(c.offset, kSecond, clock);
    auto sub = ticker->Subscribe("a");
    TickQueue& ticks = sub->C();
    clock.waitIdle();
    clock.advance(c.first.sub(c.start) - kNanosecond);
    clock.waitIdle();
    EXPECT_FALSE(ticks.tryRecv().has_value()) << "tick before the aligned instant";
    clock.advance(kNanosecond);
    clock.waitIdle();
    EXPECT_EQ(ticks.tryRecv(), std::optional<Time>(c.first));
    clock.advance(kSecond);
    clock.waitIdle();
    EXPECT_EQ(ticks.tryRecv(), std::optional<Time>(c.first.add(kSecond)));
    EXPECT_EQ(ticker->Dropped(), 0);
  }
}

TEST(TickerAlignmentTest, RealClockTicksJustAfterAWholeSecond) {
  auto ticker = New(kSecond, kSecond);
  auto sub = ticker->Subscribe("real");
  std::optional<Time> tick = sub->C().recv();
  ASSERT_TRUE(tick.has_value());
  // A loose bound: it checks the alignment, not the speed of the machine.
  EXPECT_LT(tick->nanosecond(), 50 * 1000 * 1000) << "tick at ns " << tick->nanosecond();
  sub->Unsubscribe();
}

TEST_F(TickerTest, SlowReaderSeesTheNewestTickAndCountsTheReplacedOnes) {
  auto sub = ticker_->Subscribe("slow");
  TickQueue& ticks = sub->C();
  toFirstTick();
  EXPECT_EQ(ticks.tryRecv(), std::optional<Time>(at(1)));
  for (int read = 1; read <= 3; ++read) {
    SCOPED_TRACE(read);
    step();
    step();
    step();
    EXPECT_EQ(ticks.tryRecv(), std::optional<Time>(at(1 + 3 * read)));
    EXPECT_EQ(ticker_->DroppedDetails()["slow"], 2 * read);
    EXPECT_EQ(ticker_->Dropped(), 2 * read);
  }
}

TEST_F(TickerTest, SubscriptionNotStartedGetsAndLosesNothing) {
  auto idle = ticker_->Subscribe("idle");
  toFirstTick();
  step();
  step();
  EXPECT_EQ(ticker_->DroppedDetails()["idle"], 0);
  TickQueue& ticks = idle->C();
  EXPECT_FALSE(ticks.tryRecv().has_value());
  EXPECT_FALSE(ticks.recvUntil(SteadyClock::now()).has_value());
  EXPECT_FALSE(ticks.drained()) << "a time-out is not the end";
  step();
  EXPECT_EQ(ticks.recvUntil(SteadyClock::now() + kMinute), std::optional<Time>(at(4)));
}

TEST_F(TickerTest, TickWakesASelectOverTicksQueueAndQuit) {
  auto sub = ticker_->Subscribe("select");
  TickQueue& ticks = sub->C();
  Chan<int> queue(4);
  Done quit;
  int woke = -2;
  std::thread reader([&] { woke = selectReady({&ticks, &queue, &quit}); });
  toFirstTick();
  reader.join();
  EXPECT_EQ(woke, 0);
}

TEST(TickerStopTest, FinishesWhenStoppedAndTheLastSubscriptionIsWithdrawn) {
  struct Case {
    const char* name;
    int subscriptions;
    int dry;
  };
  for (const Case& c : {Case{"none", 0, 0}, Case{"three", 3, 0}, Case{"one and a dry one", 1, 1}}) {
    SCOPED_TRACE(c.name);
    ManualTickClock clock;
    auto ticker = New(kSecond, kSecond, clock);
    std::vector<std::shared_ptr<Subscriber>> subs;
    for (int i = 0; i < c.subscriptions; ++i) {
      subs.push_back(ticker->Subscribe("task" + std::to_string(i)));
      subs.back()->C();
    }
    for (int i = 0; i < c.dry; ++i) {
      subs.push_back(ticker->DrySubscribe("dry" + std::to_string(i)));
    }
    ticker->Stop();
    ticker->Stop();
    EXPECT_TRUE(ticker->Stopped());
    EXPECT_TRUE(ticker->StopCh().isClosed());
    for (int i = 0; i < c.subscriptions; ++i) {
      EXPECT_FALSE(subs[i]->C().recv().has_value()) << "stop ends every reader";
    }
    if (c.dry > 0) {
      auto details = ticker->DroppedDetails();
      EXPECT_EQ(details.size(), static_cast<size_t>(c.subscriptions + c.dry + 1));
      EXPECT_EQ(details["dry0"], 0);
      EXPECT_EQ(details["ticker"], 0);
    }
    for (auto& sub : subs) {
      EXPECT_FALSE(ticker->FinishCh().isClosed()) << "finished before " << sub->Name();
      sub->Unsubscribe();
      sub->Unsubscribe();
    }
    EXPECT_TRUE(ticker->FinishCh().isClosed());
    EXPECT_EQ(ticker->DroppedDetails().size(), 1U);
  }
}

TEST(TickerStopTest, SubscribingAfterStopGivesAClosedQueue) {
  ManualTickClock clock;
  auto ticker = New(kSecond, kSecond, clock);
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().isClosed());
  auto late = ticker->Subscribe("late");
  EXPECT_TRUE(late->C().isClosed());
  EXPECT_TRUE(late->C().drained());
  EXPECT_FALSE(late->C().recv().has_value());
  EXPECT_TRUE(ticker->IsSubscribed("late"));
  late->Unsubscribe();
  EXPECT_FALSE(ticker->IsSubscribed("late"));
}

TEST_F(TickerTest, ResubscribingANameClosesTheOldQueueAndCarriesItsDrops) {
  auto first = ticker_->Subscribe("task");
  TickQueue& old_ticks = first->C();
  toFirstTick();
  step();
  step();
  ASSERT_EQ(ticker_->DroppedDetails()["task"], 2);

  auto second = ticker_->Subscribe("task");
  EXPECT_TRUE(old_ticks.tryRecv().has_value());  // the tick it held is still readable
  EXPECT_FALSE(old_ticks.recv().has_value()) << "the old reader ends";
  EXPECT_EQ(ticker_->DroppedDetails()["task"], 2);

  // The replaced subscription's withdrawal leaves its successor registered.
  first->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("task"));
  TickQueue& ticks = second->C();
  step();
  EXPECT_EQ(ticks.tryRecv(), std::optional<Time>(at(4)));
  second->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("task"));
}

TEST_F(TickerTest, ReplacedClosedSubscriptionDoesNotWithdrawItsSuccessor) {
  auto dry = ticker_->DrySubscribe("sniffer.Run.eth0");
  auto nuked = ticker_->Subscribe("other");
  nuked->Nuke();
  EXPECT_TRUE(nuked->C().isClosed());
  EXPECT_TRUE(ticker_->IsSubscribed("other")) << "a nuked subscription stays registered";
  auto live = ticker_->Subscribe("sniffer.Run.eth0");
  auto live_other = ticker_->Subscribe("other");
  dry->Unsubscribe();
  nuked->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("sniffer.Run.eth0"));
  EXPECT_TRUE(ticker_->IsSubscribed("other"));
  ticker_->Stop();
  live->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().isClosed());
  live_other->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().isClosed());
}

TEST_F(TickerTest, DropRateRuleClosesAtTheFirstLossWithAFullWindowBelowTheShare) {
  struct Case {
    const char* name;
    int percent;
    int read_every;  // read after every n-th step; 0 never reads
    int nuked_at;    // the step at which the queue closes, 0 for never
  };
  // Reading after every second step alternates delivered and lost outcomes: half of the window
  // succeeds. A run of losses is recorded once, so a reader that never reads never fills it.
  const Case cases[] = {
      {"share 50 below 60", 40, 2, 32},
      {"share 50 not below 50", 50, 2, 0},
      {"never reads", 40, 0, 0},
      {"reads every tick", 1, 1, 0},
      {"rule off", 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = ticker_->Subscribe(c.name);
    TickQueue& ticks = sub->C();
    sub->NukeOnDroppedRate(c.percent);
    if (ticker_->DroppedDetails().size() == 2) {
      toFirstTick();  // the first case also takes the clock to the first whole second
      ticks.tryRecv();
    }
    int nuked_at = 0;
    for (int i = 1; i <= 80 && nuked_at == 0; ++i) {
      step();
      if (sub->NukedByDroppedRate()) {
        nuked_at = i;
        EXPECT_TRUE(ticks.isClosed());
      }
      if (c.read_every > 0 && i % c.read_every == 0) {
        ticks.tryRecv();
      }
    }
    EXPECT_EQ(nuked_at, c.nuked_at);
    sub->Unsubscribe();
  }
}

TEST_F(TickerTest, SetPeriodDeliversOneTickInPeriod) {
  struct Case {
    const char* name;
    int period;
    int offset;
    std::vector<int> delivered;  // steps that deliver a tick
  };
  const Case cases[] = {
      {"every third", 3, 0, {3, 6, 9}},
      {"every third from now", 3, 2, {1, 4, 7}},
      {"offset out of range", 3, 5, {1, 4, 7}},
      {"period 1", 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"none", 0, 0, {}},
  };
  toFirstTick();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = ticker_->Subscribe(c.name);
    TickQueue& ticks = sub->C();
    sub->SetPeriod(c.period, c.offset);
    std::vector<int> delivered;
    for (int i = 1; i <= 9; ++i) {
      step();
      if (ticks.tryRecv().has_value()) {
        delivered.push_back(i);
      }
    }
    EXPECT_EQ(delivered, c.delivered);
    sub->Unsubscribe();
  }
}

TEST(TickerContextTest, CancellationStopsTheTicker) {
  ManualTickClock clock;
  auto ticker = New(kSecond, kSecond, clock);
  auto cancel = std::make_shared<Done>();
  EXPECT_EQ(&ticker->WithContext(cancel), ticker.get());
  auto sub = ticker->Subscribe("ctx");
  EXPECT_FALSE(ticker->Stopped());
  cancel->close();
  ticker->StopCh().wait();
  EXPECT_FALSE(sub->C().recv().has_value());
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().isClosed());

  // A watcher whose context never ends is released by the stop.
  auto other = New(kSecond, kSecond, clock);
  other->WithContext(std::make_shared<Done>());
  other->Stop();
}

}  // namespace
}  // namespace bm::polytick
