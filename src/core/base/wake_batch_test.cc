#include "core/base/wake_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/chan.h"

namespace bm {
namespace {

using namespace std::chrono_literals;

// Appends its tag to a log when run, for the order of held wake-ups and end work.
struct Tagged {
  std::string* log;
  char tag;
  static void run(void* self) {
    auto* t = static_cast<Tagged*>(self);
    *t->log += t->tag;
  }
};

TEST(WakeBatchTest, HoldsUntilTheOutermostBatchEndsEndWorkFirst) {
  std::string log;
  Tagged w{&log, 'w'};
  Tagged e{&log, 'e'};
  Tagged late{&log, 'l'};
  // The end work holds a further wake-up: it still goes out before the batch is over.
  struct EndWork {
    Tagged* e;
    Tagged* late;
    static void run(void* self) {
      auto* x = static_cast<EndWork*>(self);
      Tagged::run(x->e);
      EXPECT_TRUE(WakeBatch::holdWake(x->late, &Tagged::run));
    }
  } end{&e, &late};

  EXPECT_FALSE(WakeBatch::open());
  EXPECT_FALSE(WakeBatch::holdWake(&w, &Tagged::run));  // no batch: the caller wakes itself
  {
    WakeBatch outer;
    EXPECT_TRUE(WakeBatch::holdWake(&w, &Tagged::run));
    {
      WakeBatch inner;
      EXPECT_TRUE(WakeBatch::holdWake(&w, &Tagged::run));  // held once
      EXPECT_TRUE(WakeBatch::atEnd(&end, &EndWork::run));
    }
    EXPECT_EQ(log, "");  // the inner batch's end is not the end
    EXPECT_TRUE(WakeBatch::open());
  }
  EXPECT_EQ(log, "ewl");
  EXPECT_FALSE(WakeBatch::open());

  log.clear();
  {
    WakeBatch b;
    EXPECT_TRUE(WakeBatch::holdWake(&w, &Tagged::run));
    WakeBatch::wakeNow();  // a thread about to wait
    EXPECT_EQ(log, "w");
  }
  EXPECT_EQ(log, "w");
}

// Staged work (runs kept back to be queued together) goes before the end work and the wake-ups,
// before a wait, and at flushStaged; staged again by the end work, it still runs in the batch.
TEST(WakeBatchTest, StagedWorkRunsFirstAndAtEachFlush) {
  std::string log;
  Tagged st{&log, 's'};
  Tagged w{&log, 'w'};
  struct EndWork {
    Tagged* st;
    static void run(void* self) {
      auto* x = static_cast<EndWork*>(self);
      *x->st->log += 'e';
      EXPECT_TRUE(WakeBatch::stage(x->st, &Tagged::run));
    }
  } end{&st};

  EXPECT_FALSE(WakeBatch::stage(&st, &Tagged::run));  // no batch: the caller sends now
  WakeBatch::flushStaged();                           // nothing staged: nothing runs
  {
    WakeBatch b;
    EXPECT_TRUE(WakeBatch::holdWake(&w, &Tagged::run));
    EXPECT_TRUE(WakeBatch::atEnd(&end, &EndWork::run));
    EXPECT_TRUE(WakeBatch::stage(&st, &Tagged::run));
    EXPECT_TRUE(WakeBatch::stage(&st, &Tagged::run));  // held once
    WakeBatch::flushStaged();
    EXPECT_EQ(log, "s");  // the wake-up and the end work stay held
    WakeBatch::flushStaged();
    EXPECT_EQ(log, "s");
    EXPECT_TRUE(WakeBatch::stage(&st, &Tagged::run));
  }
  EXPECT_EQ(log, "ssesw");

  log.clear();
  {
    WakeBatch b;
    EXPECT_TRUE(WakeBatch::holdWake(&w, &Tagged::run));
    EXPECT_TRUE(WakeBatch::stage(&st, &Tagged::run));
    WakeBatch::wakeNow();  // a thread about to wait
    EXPECT_EQ(log, "sw");
  }
  EXPECT_EQ(log, "sw");
}

// Sends inside a batch reach a parked receiver once the batch ends, and a batch that fills the
// queue wakes the receiver before it waits for room (otherwise both would wait for ever).
TEST(WakeBatchTest, ChanSendsInsideABatchReachParkedReceivers) {
  for (size_t capacity : {size_t{1024}, size_t{2}}) {
    SCOPED_TRACE(capacity);
    Chan<int> q(capacity);
    std::vector<int> got;
    std::thread receiver([&] {
      std::vector<int> batch;
      while (q.recvAll(batch) > 0) {
      }
      got = batch;
    });
    std::this_thread::sleep_for(20ms);  // most likely parked by now; the test holds either way
    {
      WakeBatch b;
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(q.send(i));
      }
      std::vector<int> more = {100, 101};
      ASSERT_EQ(q.sendAll(more.begin(), more.end()), 2u);
    }
    q.close();
    receiver.join();
    ASSERT_EQ(got.size(), 102u);
    for (int i = 0; i < 102; ++i) {
      ASSERT_EQ(got[static_cast<size_t>(i)], i);
    }
  }
}

// A batch send that has to wait for room more than once, against a reader that takes one item at
// a time and parks in between: each run that went in while the reader was parked holds its
// wake-up, and the sender must let it go before it spins on or parks, or both wait for ever.
TEST(WakeBatchTest, BatchSendsThatWaitForRoomWakeTheReaderFirst) {
  Chan<int> q(2);
  std::vector<int> got;
  std::thread receiver([&] {
    while (std::optional<int> v = q.recv()) {
      got.push_back(*v);
    }
  });
  constexpr int kRuns = 2000;
  constexpr int kRun = 7;
  {
    WakeBatch b;
    std::vector<int> run(kRun);
    for (int r = 0; r < kRuns; ++r) {
      for (int i = 0; i < kRun; ++i) {
        run[static_cast<size_t>(i)] = r * kRun + i;
      }
      ASSERT_EQ(q.sendAll(run.begin(), run.end()), size_t{kRun});
    }
  }
  q.close();
  receiver.join();
  ASSERT_EQ(got.size(), size_t{kRuns * kRun});
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], static_cast<int>(i));
  }
}

}  // namespace
}  // namespace bm
