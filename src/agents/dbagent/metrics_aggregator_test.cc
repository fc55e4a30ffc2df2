// The road from query events to the aggregator: fan-out, metrics task, `stats`, the aggregator
// sender and the test aggregator over a Unix socket (binary frames) and over UDP (text lines).
// What the aggregator decodes must be what the metrics task put in its samples.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/aggregator.h"
#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/metrics.h"
#include "agents/proto/query/fake_query_event.h"
#include "agents/queryagent/fanout.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "testing/test_kit.h"
#include "tests/aggregator/test_aggregator.h"

namespace bm::dbagent {
namespace {

using proto::query::FakeQueryEvent;
using proto::query::QueryEventPtr;
using telemetry::Sample;

// (second, name) -> (value, type)
using Points = std::map<std::pair<uint32_t, std::string>, std::pair<double, char>>;

void roundTrip(bool binary) {
  SCOPED_TRACE(binary ? "unix, binary frames" : "udp, text lines");
  testkit::TempDir dir;
  testagg::Options o;
  if (binary) {
    o.unix_path = dir.file("ipc.frame");
  } else {
    o.udp_addr = "127.0.0.1:0";
    o.text = true;
  }
  auto agg = testagg::TestAggregator::start(o);
  ASSERT_TRUE(agg) << agg.error().text();
  const std::string uri = binary ? (*agg)->unixPath() : (*agg)->udpAddr();

  TimingThreshold() = -1;
  DatabaseKind() = "redis";
  Chan<QueryEventPtr> in(1024);
  auto fan = queryagent::FanOut(in, 1024, 1, 1);
  polytick::ManualTickClock clock;
  auto flush = polytick::New(kSecond, kSecond, clock);
  auto minute = polytick::New(-kSecond, 60 * kSecond, clock);
  clock.waitIdle(2);
  auto fsub = flush->Subscribe("SampleMetrics");
  auto msub = minute->Subscribe("minute");
  ManualClock gate;
  dbstatus::Status status(gate);
  MetricsSettings settings;
  settings.hostId = 31337;
  settings.disableDbMetrics = settings.disableUserMetrics = true;
  settings.disableCallerMetrics = false;
  settings.clock = &gate;
  settings.status = &status;

  // The metrics task's samples pass a tee that keeps their points, then go to the sender.
  Chan<Sample> fromMetrics(400);
  Chan<Sample> stats(400);
  Points sent;
  std::thread tee([&] {
    while (auto s = fromMetrics.recv()) {
      for (const auto& p : s->Points) {
        sent[{s->Timestamp, p.Name}] = {p.Value, p.Type};
      }
      (void)stats.send(std::move(*s));
    }
    stats.close();
  });
  checkin::Table table(clock);
  common::aggregator::ChooserOptions copts;
  copts.checkin = &table;
  std::thread sender([&] {
    common::aggregator::SendToAggregator({uri}, binary, "bm_redis_query", stats, nullptr, copts);
  });
  auto& f = fsub->C();
  auto& m = msub->C();
  std::thread metrics([&] {
    SampleMetrics(*fan.outputs[0], fromMetrics, f, m, {}, nullptr, nullptr, nullptr, settings);
  });
  // The stand-in for the sample selection counts the probes (blacklisted events, which the
  // metrics task ignores): the fan-out hands each to output 0 before output 1.
  std::atomic<int> probes{0};
  std::thread selection([&] {
    std::vector<QueryEventPtr> got;
    while (fan.outputs[1]->recvAll(got) != 0) {
      for (const auto& e : got) {
        probes += e->IsBlacklisted() ? 1 : 0;
      }
      got.clear();
    }
  });

  const char* verbs[] = {"get", "set", "hgetall"};
  for (int sec = 0; sec < 3; sec++) {
    gate.advance(kSecond);
    for (int i = 0; i < 50; i++) {
      auto e = proto::query::makeRef<FakeQueryEvent>();
      e->queryId = 1000 + i % 7;
      e->verb = verbs[i % 3];
      e->origin = "10.0.0." + std::to_string(i % 2) + ":5000";
      e->duration = Duration(1500 + 997 * i * (sec + 1));
      ASSERT_TRUE(in.send(e));
    }
    auto probe = proto::query::makeRef<FakeQueryEvent>();
    probe->blacklisted = true;
    ASSERT_TRUE(in.send(probe));
    // Once the metrics task took the probe, the tick comes after this second's events.
    ASSERT_TRUE(testkit::waitFor([&] { return probes == sec + 1 && fan.outputs[0]->size() == 0; },
                                 std::chrono::seconds(20)));
    clock.advance(kSecond);
    clock.waitIdle(2);
    ASSERT_TRUE(testkit::waitFor([&] { return fromMetrics.size() == 0 && stats.size() == 0; },
                                 std::chrono::seconds(20)));
  }
  in.close();
  metrics.join();
  fromMetrics.close();
  tee.join();
  sender.join();
  selection.join();
  fan.task.join();
  flush->Stop();
  minute->Stop();

  ASSERT_FALSE(sent.empty());
  ASSERT_TRUE((*agg)->waitFor([&](const testagg::View& v) {
    size_t ours = 0;
    for (const auto& p : v.points) {
      ours += p.name.starts_with("agents.bm_redis_query.metrics_sent") ? 0 : 1;
    }
    return ours >= sent.size();
  }));
  // The sender's own figures travel with the samples; leave them out.
  std::vector<testagg::Point> arrived;
  for (const auto& p : (*agg)->points()) {
    if (!p.name.starts_with("agents.bm_redis_query.metrics_sent")) {
      arrived.push_back(p);
    }
  }
  Points got;
  for (const auto& p : arrived) {
    EXPECT_EQ(p.host, 31337u) << p.name;
    // Text lines carry no timestamp: key them by the only second they can belong to below.
    got[{binary ? p.ts : 0, p.name}] = {p.value(), p.type};
  }
  if (!binary) {
    // Without timestamps, compare the names with their types, and the totals of each name.
    std::map<std::string, std::pair<double, char>> a, b;
    for (const auto& [k, v] : sent) {
      a[k.second].first += v.second == 'd' ? 0 : v.first;
      a[k.second].second = v.second;
    }
    for (const auto& p : arrived) {
      b[p.name].first += p.type == 'd' ? 0 : p.value();
      b[p.name].second = p.type;
    }
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, v] : a) {
      ASSERT_TRUE(b.count(name)) << name;
      EXPECT_NEAR(b[name].first, v.first, 1e-6 * (1 + v.first)) << name;
      EXPECT_EQ(b[name].second, v.second) << name;
    }
    EXPECT_EQ(arrived.size(), sent.size());
  } else {
    EXPECT_EQ(got, sent);
  }
  EXPECT_TRUE(sent.count({1600000001, "host.callers.10_0_0_1.tput"})) << "callers reach it too";
}

TEST(MetricsToAggregator, UnixBinaryFrames) { roundTrip(true); }
TEST(MetricsToAggregator, UdpTextLines) { roundTrip(false); }

}  // namespace
}  // namespace bm::dbagent
