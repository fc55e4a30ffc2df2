#include "agents/sys/apitraffic/apitraffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/checkin/test_rig.h"

namespace bm::sys::apitraffic {
namespace {

// A tick queue that the test feeds itself.
class FedTicks : public polytick::TickQueue {
 public:
  void tick(int64_t sec) { (void)replace(Time::fromUnix(sec, 0)); }
  using TickQueue::close;
};

// The sampler on its own thread with a check-in state that counts its OKs.
struct Rig {
  explicit Rig(StatsSource source = api_client::GetStats) {
    state->Subscribe([this](const std::string& s) {
      if (s == "OK") {
        ++oks;
      }
    });
    thread = std::thread([this, source] {
      checkin::runWithState(
          *state, [&] { GetApiTraffic(stats, 7, "bm_redis_query", ticks, *state, source); });
    });
  }
  ~Rig() { finish(); }
  void finish() {
    ticks.close();
    if (thread.joinable()) {
      thread.join();
    }
  }
  telemetry::Sample next(int64_t sec) {
    ticks.tick(sec);
    std::optional<telemetry::Sample> s = stats.recv();
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : telemetry::Sample();
  }

  polytick::ManualTickClock clock;
  checkin::Table table{clock};
  std::shared_ptr<checkin::State> state = table.Start("GetApiTraffic");
  std::atomic<int> oks{0};
  Chan<telemetry::Sample> stats{400};
  FedTicks ticks;
  std::thread thread;
};

double value(const telemetry::Sample& s, const std::string& name, char type) {
  const telemetry::Specimen* p = s.Points.find(name);
  if (p == nullptr) {
    ADD_FAILURE() << "no point " << name;
    return -1;
  }
  EXPECT_EQ(p->Type, type) << name;
  EXPECT_EQ(p->Name, name);
  return p->Value;
}

bool hasAll(const telemetry::Sample& s) {
  for (const auto& p : s.Points) {
    if (p.Name.rfind("agents.all.", 0) == 0) {
      return true;
    }
  }
  return false;
}

TEST(ApiTraffic, RealRequestsBecomePoints) {
  checkin::testrig::FakeApi api;
  ASSERT_TRUE(api.ok());
  Rig rig;
  const telemetry::Sample first = rig.next(1600000001);
  EXPECT_EQ(first.Host, 7u);
  EXPECT_EQ(first.Timestamp, 1600000001u);
  // One request before the counted ones, so the running totals do not start at 0 and the
  // second's amounts must leave them out.
  api_client::Event warm;
  warm.Message = "before";
  ASSERT_TRUE(api.client->Events.Create(warm).status);
  const telemetry::Sample before = rig.next(1600000002);
  const double req0 = value(before, "agents.bm_redis_query.api.total.req_count", 'd');
  const double bytes0 = value(before, "agents.bm_redis_query.api.total.bytes_sent", 'd');
  ASSERT_GT(bytes0, 0);
  const double events0 = value(before, "agents.bm_redis_query.api.events.bytes_sent", 'd');
  (void)api.fake->command({{"cmd", "clear"}});  // the records below are the counted requests

  for (int i = 0; i < 3; ++i) {
    api_client::Event ev;
    ev.Type = "Agent Startup";
    ev.Message = "m" + std::to_string(i);
    ASSERT_TRUE(api.client->Events.Create(ev).status);
  }
  double received = 0;
  for (const auto& r : api.records("/events")) {
    received += r["raw_length"].get<double>();
  }
  ASSERT_GT(received, 0);

  const telemetry::Sample second = rig.next(1600000003);
  EXPECT_EQ(second.Timestamp, 1600000003u);
  EXPECT_EQ(value(second, "agents.all.api.total.req_count", 'c'), 3);
  EXPECT_EQ(value(second, "agents.all.api.total.bytes_sent", 'c'), received);
  EXPECT_EQ(value(second, "agents.bm_redis_query.api.total.req_count", 'd'), req0 + 3);
  EXPECT_EQ(value(second, "agents.bm_redis_query.api.total.bytes_sent", 'd'), bytes0 + received);
  EXPECT_EQ(value(second, "agents.bm_redis_query.api.events.bytes_sent", 'd'), events0 + received);

  const telemetry::Sample third = rig.next(1600000004);
  EXPECT_FALSE(hasAll(third));
  EXPECT_EQ(value(third, "agents.bm_redis_query.api.total.req_count", 'd'), req0 + 3);
  rig.finish();
  EXPECT_EQ(rig.oks, 4);  // one per sample
  EXPECT_EQ(rig.state->Get(), "ExitedOK");
}

TEST(ApiTraffic, InjectedTotals) {
  std::mutex mu;
  api_client::Stats totals{2, 10, {{"_", 4}, {"hosts", 6}}};
  Rig rig([&] {
    std::lock_guard<std::mutex> lock(mu);
    return totals;
  });
  // The first tick reports everything so far as the increases.
  const telemetry::Sample first = rig.next(5);
  EXPECT_EQ(value(first, "agents.all.api.total.req_count", 'c'), 2);
  EXPECT_EQ(value(first, "agents.all.api.total.bytes_sent", 'c'), 10);
  EXPECT_EQ(value(first, "agents.bm_redis_query.api..bytes_sent", 'd'), 4);
  EXPECT_EQ(value(first, "agents.bm_redis_query.api.hosts.bytes_sent", 'd'), 6);
  EXPECT_EQ(first.Points.size(), 6u);
  {
    std::lock_guard<std::mutex> lock(mu);
    totals.bytesSent = 25;  // bytes without a new request
  }
  const telemetry::Sample second = rig.next(6);
  EXPECT_EQ(value(second, "agents.all.api.total.bytes_sent", 'c'), 15);
  EXPECT_EQ(second.Points.find("agents.all.api.total.req_count"), nullptr);

  // A closed stats queue ends the sampler at its next tick, without an OK.
  rig.stats.close();
  rig.ticks.tick(7);
  rig.thread.join();
  EXPECT_EQ(rig.oks, 2);
  EXPECT_EQ(rig.state->Get(), "ExitedOK");
}

}  // namespace
}  // namespace bm::sys::apitraffic
