#include "core/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/base/done.h"

namespace bm {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, CloseWakesEveryBlockedSenderAndReceiver) {
  Chan<int> full(1);
  ASSERT_TRUE(full.send(1));
  Chan<int> empty(4);
  std::atomic<int> senders_done{0};
  std::atomic<int> receivers_done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      EXPECT_FALSE(full.send(2));
      ++senders_done;
    });
    threads.emplace_back([&] {
      EXPECT_FALSE(empty.recv().has_value());
      ++receivers_done;
    });
  }
  // Give them time to park; the assertions below hold whether or not they did.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(senders_done.load(), 0);
  EXPECT_EQ(receivers_done.load(), 0);
  full.close();
  empty.close();
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(senders_done.load(), 3);
  EXPECT_EQ(receivers_done.load(), 3);
  // What was queued before the close is still delivered, then the queue reads as drained.
  EXPECT_EQ(full.recv(), 1);
  EXPECT_FALSE(full.recv().has_value());
  EXPECT_TRUE(full.drained());
}

TEST(ChanTest, SendAfterCloseFailsWithoutWaiting) {
  Chan<int> q(1);
  ASSERT_TRUE(q.send(1));  // now full: a send that waited would hang this test
  q.close();
  q.close();  // idempotent
  EXPECT_FALSE(q.send(2));
  EXPECT_FALSE(q.trySend(3));
  EXPECT_TRUE(q.isClosed());
  EXPECT_EQ(q.size(), 1U);
}

TEST(ChanTest, TrySendRefusesWhenFull) {
  Chan<int> q(2);
  EXPECT_TRUE(q.trySend(1));
  EXPECT_TRUE(q.trySend(2));
  EXPECT_FALSE(q.trySend(3));
  EXPECT_EQ(q.tryRecv(), 1);
  EXPECT_TRUE(q.trySend(4));
  EXPECT_EQ(q.tryRecv(), 2);
  EXPECT_EQ(q.tryRecv(), 4);
  EXPECT_FALSE(q.tryRecv().has_value());
  EXPECT_EQ(q.capacity(), 2U);
}

TEST(ChanTest, CapacityIsExactForEverySize) {
  for (size_t cap : {1, 2, 3, 64, 100, 102, 500, 1024}) {
    SCOPED_TRACE(cap);
    Chan<size_t> q(cap);
    for (int round = 0; round < 3; ++round) {  // wrap around the ring a few times
      for (size_t i = 0; i < cap; ++i) {
        ASSERT_TRUE(q.trySend(i));
      }
      EXPECT_FALSE(q.trySend(cap));
      EXPECT_EQ(q.size(), cap);
      for (size_t i = 0; i < cap; ++i) {
        ASSERT_EQ(q.tryRecv(), i);
      }
      EXPECT_FALSE(q.tryRecv().has_value());
    }
  }
}

TEST(ChanTest, EverySuccessfulSendIsReceivedOnceUnderManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 30000;
  Chan<int> q(100);
  std::atomic<long> sent_sum{0};
  std::atomic<long> received_sum{0};
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) {
        if (q.send(i)) {
          sent_sum += i;
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<int> batch;
      while (true) {
        if (c == 0) {
          auto v = q.recv();
          if (!v) {
            break;
          }
          received_sum += *v;
          ++received;
        } else {
          batch.clear();
          if (q.recvAll(batch, 7) == 0) {
            break;
          }
          for (int v : batch) {
            received_sum += v;
            ++received;
          }
        }
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads[p].join();
  }
  q.close();
  for (size_t t = kProducers; t < threads.size(); ++t) {
    threads[t].join();
  }
  EXPECT_EQ(received.load(), kProducers * kPerProducer);
  EXPECT_EQ(received_sum.load(), sent_sum.load());
}

TEST(ChanTest, FifoPerProducerUnderEightProducers) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 20000;
  Chan<std::pair<int, int>> q(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(q.send({p, i}));
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  std::vector<std::pair<int, int>> batch;
  while (total < kProducers * kPerProducer) {
    batch.clear();
    size_t n = q.recvAll(batch, 16);
    ASSERT_GT(n, 0U);
    ASSERT_LE(n, 16U);
    for (auto [p, i] : batch) {
      ASSERT_EQ(next[p], i) << "producer " << p;
      ++next[p];
    }
    total += static_cast<int>(n);
  }
  for (auto& t : producers) {
    t.join();
  }
  EXPECT_EQ(q.size(), 0U);
}

TEST(ChanTest, RecvAllTakesEverythingQueuedInOrder) {
  Chan<int> q(8);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(q.trySend(i));
  }
  std::vector<int> out{-1};
  EXPECT_EQ(q.recvAll(out), 8U);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7}));
  q.close();
  EXPECT_EQ(q.recvAll(out), 0U);
}

TEST(ChanTest, RecvUntilTimesOutThenSeesClose) {
  Chan<int> q(1);
  EXPECT_FALSE(q.recvUntil(SteadyClock::now() + 10ms).has_value());
  EXPECT_FALSE(q.drained());
  std::thread sender([&] { q.send(7); });
  EXPECT_EQ(q.recvUntil(SteadyClock::now() + 10s), 7);
  sender.join();
  q.close();
  EXPECT_FALSE(q.recvUntil(SteadyClock::now() + 10s).has_value());
  EXPECT_TRUE(q.drained());
}

TEST(ChanTest, SendWaitsForRoomAndResumesInOrder) {
  Chan<int> q(2);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(q.send(i));
    }
    q.close();
  });
  int expect = 0;
  while (auto v = q.recv()) {
    ASSERT_EQ(*v, expect++);
  }
  producer.join();
  EXPECT_EQ(expect, 1000);
}

TEST(ChanTest, MoveOnlyItems) {
  Chan<std::unique_ptr<int>> q(2);
  ASSERT_TRUE(q.send(std::make_unique<int>(5)));
  auto v = q.recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 5);
}

TEST(SelectTest, PrefersEarlierSourcesAndHonoursDeadline) {
  Chan<int> ticks(1);
  Chan<int> events(4);
  Done quit;
  // Nothing ready: the deadline answers -1.
  EXPECT_EQ(selectReady({&ticks, &events, &quit}, SteadyClock::now() + 10ms), -1);
  ASSERT_TRUE(events.trySend(1));
  ASSERT_TRUE(ticks.trySend(1));
  // Both ready: the first listed wins, so a busy queue cannot starve the ticks.
  EXPECT_EQ(selectReady({&ticks, &events, &quit}), 0);
  EXPECT_EQ(ticks.tryRecv(), 1);
  EXPECT_EQ(selectReady({&ticks, &events, &quit}), 1);
  EXPECT_EQ(events.tryRecv(), 1);
}

TEST(SelectTest, WakesOnSendAndOnClose) {
  Chan<int> events(4);
  Done quit;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    events.send(3);
    std::this_thread::sleep_for(20ms);
    quit.close();
  });
  EXPECT_EQ(selectReady({&quit, &events}), 1);
  EXPECT_EQ(events.tryRecv(), 3);
  EXPECT_EQ(selectReady({&quit, &events}), 0);
  t.join();
  // A closed queue is ready too: its receive then reports the end.
  events.close();
  EXPECT_EQ(selectReady({&events}), 0);
  EXPECT_FALSE(events.tryRecv().has_value());
}

}  // namespace
}  // namespace bm
