#include "agents/queryagent/fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/query/fake_query_event.h"
#include "log/log.h"
#include "testing/log_capture.h"

namespace bm::queryagent {
namespace {

using proto::query::FakeQueryEvent;

QueryEventPtr event(uint64_t id) {
  auto e = proto::query::makeRef<FakeQueryEvent>();
  e->queryId = id;
  return e;
}

// Reads every event until the output closes.
std::vector<QueryEventPtr> drain(EventChan& c) {
  std::vector<QueryEventPtr> out;
  while (c.recvAll(out) != 0) {
  }
  return out;
}

void expectInOrder(const std::vector<QueryEventPtr>& got, uint64_t n) {
  ASSERT_EQ(got.size(), n);
  for (uint64_t i = 0; i < n; i++) {
    ASSERT_EQ(got[i]->QueryID(), i + 1) << i;
  }
}

TEST(FanOut, DroppingOutputLosesWhatDoesNotFitWithOneLinePerCopy) {
  auto saved_writer = log::currentWriter();
  const int saved_level = log::Level();
  auto capture = std::make_shared<testkit::LogLines>();
  log::UseDestination(capture);
  log::SetLevel(log::DEBUG);

  constexpr uint64_t kEvents = 5000;
  EventChan in(1024);
  auto fan = FanOut(in, 1024, 1, 1);
  ASSERT_EQ(fan.outputs.size(), 2u);
  std::vector<QueryEventPtr> metrics;
  std::thread reader([&] { metrics = drain(*fan.outputs[0]); });
  for (uint64_t i = 1; i <= kEvents; i++) {
    ASSERT_TRUE(in.send(event(i)));
  }
  in.close();
  reader.join();
  fan.task.join();
  // The stalled output holds the first 1024 events in order, then closed.
  std::vector<QueryEventPtr> selection = drain(*fan.outputs[1]);
  log::SetLevel(saved_level);
  log::installWriter(saved_writer);

  expectInOrder(metrics, kEvents);
  expectInOrder(selection, 1024);
  for (size_t i = 0; i < selection.size(); i++) {
    EXPECT_EQ(selection[i].get(), metrics[i].get());  // one shared record
  }
  const std::string text = capture->joined();
  size_t lines = 0;
  for (size_t p = 0; (p = text.find("Fanout did not write to channel!\n", p)) != std::string::npos;
       p++) {
    lines++;
  }
  EXPECT_EQ(lines, kEvents - 1024);
}

TEST(FanOut, WaitingOutputsGetEveryEventInOrderAndCloseAfterThem) {
  constexpr uint64_t kEvents = 20000;
  EventChan in(1024);
  auto fan = FanOut(in, 1024, 2, 0);
  ASSERT_EQ(fan.outputs.size(), 2u);
  std::vector<QueryEventPtr> a, b;
  std::thread ra([&] { a = drain(*fan.outputs[0]); });
  std::thread rb([&] {
    // A slower reader: the fan-out waits for it.
    std::vector<QueryEventPtr> got;
    while (auto e = fan.outputs[1]->recv()) {
      got.push_back(std::move(*e));
      if (got.size() % 1000 == 0) {
        std::this_thread::yield();
      }
    }
    b = std::move(got);
  });
  for (uint64_t i = 1; i <= kEvents; i++) {
    ASSERT_TRUE(in.send(event(i)));
  }
  in.close();
  ra.join();
  rb.join();
  fan.task.join();
  expectInOrder(a, kEvents);
  expectInOrder(b, kEvents);
  EXPECT_TRUE(fan.outputs[0]->drained());
  EXPECT_TRUE(fan.outputs[1]->drained());
}

TEST(FanOut, QueuedEventsPassBeforeTheOutputsClose) {
  EventChan in(1024);
  for (uint64_t i = 1; i <= 100; i++) {
    ASSERT_TRUE(in.send(event(i)));
  }
  in.close();
  auto fan = FanOut(in, 1024, 1, 1);
  fan.task.join();
  for (const auto& o : fan.outputs) {
    EXPECT_TRUE(o->isClosed());
    expectInOrder(drain(*o), 100);
  }
}

}  // namespace
}  // namespace bm::queryagent
