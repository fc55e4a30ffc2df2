#include "core/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/done.h"
#include "testing/test_kit.h"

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

TEST(ChanTest, SendAllDeliversEveryItemInOrder) {
  // Runs longer than the capacity, so the sender waits for room in the middle of a run.
  struct Case {
    size_t capacity;
    size_t run;
  };
  for (Case c : {Case{1, 5}, Case{3, 2}, Case{3, 7}, Case{64, 64}, Case{100, 250}, Case{1024, 3}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " run " << c.run);
    constexpr int kItems = 5000;
    Chan<int> q(c.capacity);
    std::thread producer([&] {
      std::vector<int> run;
      for (int i = 0; i < kItems;) {
        run.clear();
        for (size_t k = 0; k < c.run && i < kItems; ++k) {
          run.push_back(i++);
        }
        ASSERT_EQ(q.sendAll(run.begin(), run.end()), run.size());
      }
      q.close();
    });
    int expect = 0;
    std::vector<int> batch;
    while (true) {
      batch.clear();
      if (q.recvAll(batch, 13) == 0) {
        break;
      }
      for (int v : batch) {
        ASSERT_EQ(v, expect++);
      }
    }
    producer.join();
    EXPECT_EQ(expect, kItems);
  }
}

TEST(ChanTest, SendAllCopiesOrMovesAsTheIteratorsSay) {
  Chan<std::shared_ptr<int>> q(8);
  std::vector<std::shared_ptr<int>> items{std::make_shared<int>(1), std::make_shared<int>(2)};
  ASSERT_EQ(q.sendAll(items.begin(), items.end()), 2U);
  EXPECT_EQ(items[0].use_count(), 2);  // copied: the caller keeps its references
  ASSERT_EQ(q.sendAll(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())),
            2U);
  EXPECT_EQ(items[0], nullptr);  // moved
  std::vector<std::shared_ptr<int>> out;
  ASSERT_EQ(q.recvAll(out), 4U);
  EXPECT_EQ(*out[0], 1);
  EXPECT_EQ(*out[3], 2);
  EXPECT_EQ(out[0], out[2]);

  // Items whose construction may throw take the path that makes each before queueing it.
  Chan<std::string> texts(4);
  std::vector<const char*> words{"a", "bc", "def"};
  ASSERT_EQ(texts.sendAll(words.begin(), words.end()), 3U);
  EXPECT_EQ(texts.tryRecv(), "a");
  EXPECT_EQ(texts.tryRecv(), "bc");
  EXPECT_EQ(texts.tryRecv(), "def");
}

TEST(ChanTest, TrySendAllSendsWhatFitsAndLeavesTheRest) {
  for (size_t cap : {1, 3, 4, 5, 100}) {
    SCOPED_TRACE(cap);
    Chan<std::unique_ptr<size_t>> q(cap);
    ASSERT_TRUE(
        q.trySend(std::make_unique<size_t>(0)));  // the ring does not start at its first cell
    ASSERT_TRUE(q.tryRecv().has_value());
    std::vector<std::unique_ptr<size_t>> items;
    for (size_t i = 0; i < cap + 3; ++i) {
      items.push_back(std::make_unique<size_t>(i));
    }
    size_t sent =
        q.trySendAll(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    EXPECT_EQ(sent, cap);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i] == nullptr, i < cap) << i;  // the rest are left with the caller
    }
    EXPECT_EQ(q.trySendAll(std::make_move_iterator(items.begin() + static_cast<long>(cap)),
                           std::make_move_iterator(items.end())),
              0U);
    for (size_t i = 0; i < cap; ++i) {
      auto v = q.tryRecv();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(**v, i);
    }
    q.close();
    EXPECT_EQ(q.trySendAll(std::make_move_iterator(items.begin() + static_cast<long>(cap)),
                           std::make_move_iterator(items.end())),
              0U);
    EXPECT_NE(items.back(), nullptr);
  }
}

TEST(ChanTest, SendAllIsExactlyOnceUnderManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 20000;
  Chan<int> q(100);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&q, p] {
      std::vector<int> run;
      int i = 0;
      for (size_t len = 1; i < kPerProducer; len = len % 37 + 1) {  // runs of 1 to 37
        run.clear();
        for (size_t k = 0; k < len && i < kPerProducer; ++k) {
          run.push_back(p * kPerProducer + i++);
        }
        ASSERT_EQ(q.sendAll(run.begin(), run.end()), run.size());
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&q, &seen, c] {
      std::vector<int> last(kProducers, -1);  // each producer's items arrive in its order
      auto take = [&](int v) {
        int p = v / kPerProducer;
        EXPECT_GT(v, last[p]);
        last[p] = v;
        seen[static_cast<size_t>(v)].fetch_add(1);
      };
      std::vector<int> batch;
      while (true) {
        if (c == 0) {
          auto v = q.recv();
          if (!v) {
            break;
          }
          take(*v);
        } else {
          batch.clear();
          if (q.recvAll(batch, c == 1 ? 5 : 1000) == 0) {
            break;
          }
          for (int v : batch) {
            take(v);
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
  int wrong = 0;
  for (auto& n : seen) {
    wrong += n.load() != 1 ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ChanTest, CloseDuringSendAllDeliversWhatItCounted) {
  Chan<int> q(4);
  std::vector<int> items(100);
  for (int i = 0; i < 100; ++i) {
    items[static_cast<size_t>(i)] = i;
  }
  size_t sent = 0;
  std::thread producer([&] { sent = q.sendAll(items.begin(), items.end()); });
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(q.recv(), i);
  }
  q.close();  // the producer is waiting for room, or about to
  producer.join();
  EXPECT_GE(sent, 10U);
  EXPECT_LE(sent, 14U);
  int next = 10;
  while (auto v = q.recv()) {
    EXPECT_EQ(*v, next++);
  }
  EXPECT_EQ(static_cast<size_t>(next), sent);  // every item counted as sent is delivered
  EXPECT_EQ(q.sendAll(items.begin(), items.end()), 0U);
}

TEST(ChanTest, PingPongNeverLosesAWakeUp) {
  // Each side parks on an empty queue while the other publishes: a lost wake-up hangs here.
  constexpr int kRounds = 20000;
  Chan<int> ping(1);
  Chan<int> pong(1);
  std::thread echo([&] {
    while (auto v = ping.recv()) {
      ASSERT_TRUE(pong.send(*v + 1));
    }
    pong.close();
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(ping.send(i));
    ASSERT_EQ(pong.recv(), i + 1);
  }
  ping.close();
  EXPECT_FALSE(pong.recv().has_value());
  echo.join();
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

// A quiet send wakes a parked reader only once the queue is half full; items below the half are
// there for the reader's next look.
TEST(SelectTest, QuietSendWakesOnlyAtHalfFull) {
  Chan<int> q(8);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_EQ(selectReady({&q}), 0);
    woke = true;
  });
  std::this_thread::sleep_for(200ms);  // the reader parks
  const std::vector<int> three = {1, 2, 3};
  EXPECT_EQ(q.sendAllQuiet(three.begin(), three.end()), 3u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(woke) << "woken below half";
  const std::vector<int> one = {4};
  EXPECT_EQ(q.sendAllQuiet(one.begin(), one.end()), 1u);
  const bool wokeAtHalf = testkit::waitFor([&] { return woke.load(); }, 10s);
  EXPECT_TRUE(wokeAtHalf) << "not woken at half full";
  if (!wokeAtHalf) {
    q.close();  // lets the reader go, so the test fails instead of hanging
  }
  t.join();
  std::vector<int> got;
  EXPECT_EQ(q.tryRecvAll(got, 10), 4u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(q.tryRecvAll(got, 10), 0u);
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
