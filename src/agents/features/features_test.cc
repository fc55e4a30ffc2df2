#include "agents/features/features.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents/checkin/test_rig.h"

namespace bm::features {
namespace {

using checkin::testrig::FakeApi;
using checkin::testrig::LogCapture;
using checkin::testrig::SteppedTicker;
using nlohmann::json;

void expectPanic(const std::function<void()>& fn, const char* text) {
  try {
    fn();
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), text);
  }
}

TEST(Features, Texts) {
  const std::vector<std::pair<int, const char*>> states = {{0, "?"},
                                                           {1, "Uninitialized"},
                                                           {2, "Unsupported"},
                                                           {3, "Disabled"},
                                                           {4, "Initializing"},
                                                           {5, "Cancelled"},
                                                           {6, "Ok"},
                                                           {7, "SetupRequired"},
                                                           {8, "TemporaryFailure"},
                                                           {9, "Failed"},
                                                           {10, "?"},
                                                           {255, "?"}};
  for (const auto& [code, text] : states) {
    EXPECT_EQ(StateString(static_cast<ServiceState>(code)), text) << code;
  }
  EXPECT_EQ(SeverityString(0), "?");
  EXPECT_EQ(SeverityString(1), "info");
  EXPECT_EQ(SeverityString(2), "warn");
  EXPECT_EQ(SeverityString(3), "error");
  EXPECT_EQ(SeverityString(4), "?");
  for (int s = 1; s <= 9; ++s) {
    EXPECT_EQ(DefaultSeverity(static_cast<ServiceState>(s)),
              s <= 6 ? SeverityInfo : (s <= 8 ? SeverityWarn : SeverityError));
  }
}

TEST(Features, TheStateChangeRule) {
  polytick::ManualTickClock clock;
  Registry reg(clock);
  auto f = reg.Register("f", "d");
  FeatureSnapshot s = f->snapshot();
  EXPECT_EQ(s.state, Uninitialized);
  EXPECT_EQ(s.severity, 0);
  EXPECT_EQ(s.stateStartingTs, 1600000000u);
  EXPECT_TRUE(reg.changed());

  expectPanic([&] { f->SetState(Uninitialized); }, "invalid state");
  expectPanic([&] { f->SetStateExtra(Failed, 4, ""); }, "invalid state");
  expectPanic([&] { f->SetStateExtra(10, 0, ""); }, "invalid state");
  expectPanic([&] { f->OverrideOkState(0, 0, ""); }, "invalid state");
  expectPanic([&] { f->OverrideOkState(10, 0, ""); }, "invalid state");
  expectPanic([&] { f->OverrideOkState(Ok, 4, ""); }, "invalid state");
  EXPECT_EQ(f->snapshot().totalReports, 0u);

  // Ok stores no detail and takes the default severity.
  f->SetStateExtra(Ok, 0, "z");
  s = f->snapshot();
  EXPECT_EQ(s.state, Ok);
  EXPECT_EQ(s.severity, SeverityInfo);
  EXPECT_EQ(s.detail, "");

  // With the Ok override, a request for Ok stores the override.
  f->OverrideOkState(TemporaryFailure, SeverityWarn, "x");
  EXPECT_EQ(f->snapshot().state, Ok);  // the current state is not touched
  f->SetState(Ok);
  s = f->snapshot();
  EXPECT_EQ(s.state, TemporaryFailure);
  EXPECT_EQ(s.severity, SeverityWarn);
  EXPECT_EQ(s.detail, "x");
  f->OverrideOkState(Uninitialized, 0, "");
  f->SetState(Ok);
  EXPECT_EQ(f->snapshot().state, Ok);
  EXPECT_EQ(f->snapshot().detail, "");

  // A second detail alone is not stored; both reports count.
  clock.advance(5 * kSecond);
  f->SetStateExtra(Failed, 0, "a");
  const uint32_t reports = f->snapshot().totalReports;
  clock.advance(5 * kSecond);
  f->SetStateExtra(Failed, 0, "b");
  s = f->snapshot();
  EXPECT_EQ(s.detail, "a");
  EXPECT_EQ(s.severity, SeverityError);
  EXPECT_EQ(s.totalReports, reports + 1);
  EXPECT_EQ(s.stateStartingTs, 1600000005u);
  EXPECT_EQ(s.stateLastTs, 1600000010u);
  // A new severity is a change.
  f->SetStateExtra(Failed, SeverityWarn, "c");
  EXPECT_EQ(f->snapshot().detail, "c");

  // The conditional setters.
  f->SetState(Disabled);
  f->SetStateIf(Ok, Failed, 0, "");
  EXPECT_EQ(f->snapshot().state, Disabled);
  f->SetStateIfNot(Disabled, Failed, 0, "");
  EXPECT_EQ(f->snapshot().state, Disabled);
  f->SetStateIf(Disabled, Initializing, 0, "");
  EXPECT_EQ(f->snapshot().state, Initializing);
  f->SetStateIfNot(Ok, Cancelled, 0, "");
  EXPECT_EQ(f->snapshot().state, Cancelled);
}

TEST(Features, Attributes) {
  polytick::ManualTickClock clock;
  Registry reg(clock);
  auto f = reg.Register("f", "d");
  expectPanic([&] { f->SetAttribute("", "v"); }, "blank attributes not allowed");
  EXPECT_FALSE(f->snapshot().attributes.has_value());
  clock.advance(kSecond);
  f->SetAttribute("k", "");  // the first pair makes the map, even with an empty value
  ASSERT_TRUE(f->snapshot().attributes.has_value());
  EXPECT_EQ(*f->snapshot().attributes, (std::map<std::string, std::string>{{"k", ""}}));
  EXPECT_EQ(f->snapshot().stateLastTs, 1600000001u);
  clock.advance(kSecond);
  f->SetAttribute("k", "");  // unchanged: touches nothing
  f->SetAttribute("m", "");  // a missing key counts as empty
  EXPECT_EQ(f->snapshot().stateLastTs, 1600000001u);
  EXPECT_EQ(f->snapshot().attributes->size(), 1u);
  f->SetAttribute("m", "1");
  EXPECT_EQ(f->snapshot().stateLastTs, 1600000002u);
  EXPECT_EQ(f->snapshot().attributes->at("m"), "1");
}

// Captures the callback that MirrorCheckin subscribes.
class FakeState : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  std::string Get() const override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  void Subscribe(checkin::Callback cb) override { cb_ = std::move(cb); }
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
  bool hasExited() const override { return false; }

  checkin::Callback cb_;

 private:
  std::string name_ = "fake";
};

TEST(Features, MirrorCheckin) {
  LogCapture cap;
  polytick::ManualTickClock clock;
  Registry reg(clock);
  auto f = reg.Register("Query Metrics", "On-host query metrics");
  FakeState fake;
  f->MirrorCheckin(fake);
  EXPECT_EQ(f->snapshot().state, Uninitialized);  // the current status is not applied
  struct Case {
    const char* status;
    ServiceState state;
    ServiceStateSeverity severity;
    const char* detail;
  };
  // Each case follows one with another state, so its detail is stored.
  const std::vector<Case> cases = {
      {"OK", Ok, SeverityInfo, ""},
      {"Warn", TemporaryFailure, SeverityWarn, ""},
      {"Started", Initializing, SeverityInfo, ""},
      {"Error", TemporaryFailure, SeverityWarn, ""},
      {"ExitedOK", Cancelled, SeverityInfo, ""},
      {"Timeout", TemporaryFailure, SeverityWarn, "timeout"},
      {"ExitedWarn", Failed, SeverityError, ""},
      {"Unfinished", TemporaryFailure, SeverityWarn, "incorrect or missing db credentials"},
      {"Exited", Failed, SeverityError, ""},
  };
  ASSERT_TRUE(fake.cb_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.cb_(c.status);
    const FeatureSnapshot s = f->snapshot();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.severity, c.severity);
    EXPECT_EQ(s.detail, c.detail);
  }
  const uint32_t reports = f->snapshot().totalReports;
  fake.cb_("Bogus");
  EXPECT_EQ(f->snapshot().totalReports, reports);
  EXPECT_EQ(cap.lines->count("[WARN] pid[" + std::to_string(getpid()) +
                             "] MirrorCheckin: unknown checkin state Bogus"),
            1)
      << cap.lines->joined();

  // Through a real State: its callback runs under its own mutex and takes the registry's.
  checkin::Table table(clock);
  auto pcap = table.Start("Pcap");
  f->MirrorCheckin(*pcap);
  pcap->Ok();
  EXPECT_EQ(f->snapshot().state, Ok);
  pcap->Exit();
  EXPECT_EQ(pcap->Get(), "ExitedOK");
  EXPECT_EQ(f->snapshot().state, Cancelled);
  EXPECT_EQ(f->snapshot().severity, SeverityInfo);
  auto other = table.Start("other");
  f->MirrorCheckin(*other);
  other->Warn("w");
  other->Exit();
  EXPECT_EQ(f->snapshot().state, Failed);
}

TEST(Features, GoSyntax) {
  const std::vector<api_client::AgentFeature> list = {
      {"Query Metrics", "On-host query metrics", "Initializing", "info", "", {}, 0x5f5e1000},
      {"b", "say \"hi\"", "Ok", "info", "", {{"z", "1"}, {"a", "2"}}, 5}};
  EXPECT_EQ(goSyntax(list),
            "[]api_client.AgentFeature{api_client.AgentFeature{Name:\"Query Metrics\", "
            "Description:\"On-host query metrics\", State:\"Initializing\", Severity:\"info\", "
            "StateExtra:\"\", Attributes:map[string]string(nil), Ts:0x5f5e1000}, "
            "api_client.AgentFeature{Name:\"b\", Description:\"say \\\"hi\\\"\", State:\"Ok\", "
            "Severity:\"info\", StateExtra:\"\", Attributes:map[string]string{\"a\":\"2\", "
            "\"z\":\"1\"}, Ts:0x5}}");
  EXPECT_EQ(goSyntax({}), "[]api_client.AgentFeature{}");
}

// Records every publication with the second it came at; fails the calls it is told to.
class RecordingApi : public ApiClient {
 public:
  explicit RecordingApi(const Clock& clock) : clock_(clock) {}
  api_client::CallResult PublishFeatures(
      uint64_t host, const std::string& agent,
      const std::vector<api_client::AgentFeature>& features) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back({ts::Now(clock_), host, agent, features});
    api_client::CallResult r;
    if (fail_next > 0) {
      --fail_next;
      r.status = Err("boom");
    }
    return r;
  }
  struct Call {
    ts::Ts at;
    uint64_t host;
    std::string agent;
    std::vector<api_client::AgentFeature> features;
  };
  std::vector<Call> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls;
  }
  std::vector<ts::Ts> times() {
    std::vector<ts::Ts> out;
    for (const auto& c : all()) {
      out.push_back(c.at);
    }
    return out;
  }
  std::atomic<int> fail_next{0};

 private:
  const Clock& clock_;
  std::mutex mu_;
  std::vector<Call> calls;
};

// The loop on a stepped ticker; stepTo moves the clock a second at a time.
struct LoopRig {
  SteppedTicker ticks;
  Registry reg{ticks.clock};
  std::thread loop;
  const ts::Ts start = ticks.now();

  void run(ApiClient& api) {
    loop = std::thread([this, &api] {
      reg.SendLoop("du-derur-uvadu", 7, api, ticks.queue(), [this](ts::Ts t) { ticks.handled(t); });
    });
    // The loop's first check is 15 s after it read the clock: let it read it before any step.
    ASSERT_TRUE(ticks.waitHandled(1));
  }
  // Steps to start + `offset` seconds.
  void stepTo(uint32_t offset) {
    while (ticks.now() < start + offset) {
      ASSERT_TRUE(ticks.step());
    }
  }
  ~LoopRig() {
    ticks.stop();
    if (loop.joinable()) {
      loop.join();
    }
  }
};

TEST(FeatureLoop, PublishesChangesWithItsDelays) {
  LogCapture cap;
  LoopRig rig;
  RecordingApi api(rig.ticks.clock);
  auto qm = rig.reg.Register("Query Metrics", "On-host query metrics");
  auto qs = rig.reg.Register("Query Samples", "Query samples");
  qm->SetState(Initializing);
  rig.run(api);
  const ts::Ts s = rig.start;

  rig.stepTo(14);
  EXPECT_TRUE(api.times().empty());
  rig.stepTo(15);  // the first check publishes at once
  ASSERT_EQ(api.times(), (std::vector<ts::Ts>{s + 15}));
  const auto first = api.all()[0];
  EXPECT_EQ(first.host, 7u);
  EXPECT_EQ(first.agent, "du-derur-uvadu");
  ASSERT_EQ(first.features.size(), 2u);
  EXPECT_EQ(cap.lines->count(
                "features.SendLoop: []api_client.AgentFeature{api_client.AgentFeature{Name:\"Query "
                "Metrics\", Description:\"On-host query metrics\", State:\"Initializing\", "
                "Severity:\"info\""),
            1)
      << cap.lines->joined();
  EXPECT_EQ(cap.lines->count("Name:\"Query Samples\", Description:\"Query samples\", "
                             "State:\"Uninitialized\", Severity:\"?\""),
            1);

  rig.stepTo(31);  // a quiet check at 30 arms the debounce; every tick checks from then on
  qm->SetState(Ok);
  rig.stepTo(33);  // noticed at 32, published 3 s later
  EXPECT_EQ(api.times().size(), 1u);
  rig.stepTo(35);
  ASSERT_EQ(api.times(), (std::vector<ts::Ts>{s + 15, s + 35}));
  EXPECT_EQ(api.all()[1].features.size(), 2u);  // the full list
  const std::string changed_line =
      "features.SendLoop changed: []api_client.AgentFeature{api_client.AgentFeature{Name:\"Query "
      "Metrics\", Description:\"On-host query metrics\", State:\"Ok\", Severity:\"info\", "
      "StateExtra:\"\", Attributes:map[string]string(nil), Ts:0x";
  EXPECT_EQ(cap.lines->count(changed_line), 1) << cap.lines->joined();
  EXPECT_EQ(cap.lines->all().back().find("Query Samples"), std::string::npos);

  // A report that changes nothing published, and an unchanged attribute, keep the next check
  // quiet.
  qs->SetState(Disabled);
  rig.stepTo(50);
  ASSERT_EQ(api.times().size(), 3u);  // at 50: changed at the first check after a publication
  qs->SetState(Disabled);
  rig.stepTo(65);
  EXPECT_EQ(api.times().size(), 3u);

  // A failed publication is retried with every feature 37 s later.
  qs->SetAttribute("mode", "x");
  api.fail_next = 1;
  rig.stepTo(67);  // noticed at 66 (after the quiet check at 65), published at 69
  rig.stepTo(69);
  ASSERT_EQ(api.times().back(), s + 69);
  EXPECT_EQ(cap.lines->count("SendLoop error: boom"), 1);
  EXPECT_TRUE(rig.reg.changed());
  rig.stepTo(105);
  EXPECT_EQ(api.times().back(), s + 69);
  rig.stepTo(106);
  ASSERT_EQ(api.times().back(), s + 106);
  EXPECT_EQ(api.all().back().features.size(), 2u);
  EXPECT_EQ(api.all().back().features[1].Attributes.at("mode"), "x");
}

TEST(FeatureLoop, AgainstTheFakeApi) {
  LogCapture cap;
  FakeApi api;
  ASSERT_TRUE(api.ok());
  const std::string path = "/api/v2/hosts/7/agents/du-derur-uvadu/features";
  api.fake->script("POST", path, json::array({{{"status", 500}}, {{"status", 200}}}));
  LoopRig rig;
  auto qm = rig.reg.Register("Query Metrics", "On-host query metrics");
  qm->SetState(Initializing);
  auto qs = rig.reg.Register("Query Samples", "Query samples");
  qs->SetState(Ok);
  qs->SetAttribute("mode", "all");
  rig.run(api.client->Agents);
  rig.stepTo(15);
  EXPECT_EQ(api.records("/features").size(), 1u);
  EXPECT_EQ(cap.lines->count("[WARN] pid["), 1) << cap.lines->joined();
  EXPECT_EQ(cap.lines->count("SendLoop error: "), 1);
  rig.stepTo(51);
  EXPECT_EQ(api.records("/features").size(), 1u);
  rig.stepTo(52);  // 15 + 37
  const auto recs = api.records("/features");
  ASSERT_EQ(recs.size(), 2u);
  const json want = json::array({{{"name", "Query Metrics"},
                                  {"description", "On-host query metrics"},
                                  {"state", "Initializing"},
                                  {"severity", "info"},
                                  {"extra", ""},
                                  {"ts", rig.start}},
                                 {{"name", "Query Samples"},
                                  {"description", "Query samples"},
                                  {"state", "Ok"},
                                  {"severity", "info"},
                                  {"extra", ""},
                                  {"attributes", {{"mode", "all"}}},
                                  {"ts", rig.start}}});
  for (const auto& r : recs) {
    EXPECT_EQ(r["path"], path);
    EXPECT_EQ(r["json"], want);
  }
  rig.stepTo(67);  // nothing new
  EXPECT_EQ(api.records("/features").size(), 2u);
}

// Run under TSan: states change on several threads while the table is copied for check-ins,
// the mirrored features follow them and the loop builds its lists.
TEST(FeatureLoop, ConcurrentReports) {
  LogCapture cap(log::ERROR);
  LoopRig rig;
  RecordingApi api(rig.ticks.clock);
  checkin::Table table(rig.ticks.clock);
  std::vector<std::shared_ptr<Feature>> feats;
  std::vector<std::shared_ptr<checkin::State>> states;
  for (int i = 0; i < 4; ++i) {
    feats.push_back(rig.reg.Register("f" + std::to_string(i), "d"));
    states.push_back(table.Start("s" + std::to_string(i)));
    feats.back()->MirrorCheckin(*states.back());
  }
  rig.run(api);
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        if (n % 2 == 0) {
          states[i]->Ok();
        } else {
          states[i]->Warn("w");
        }
        feats[(i + 1) % 4]->SetAttribute("n", std::to_string(n % 3));
        changes.fetch_add(1);
      }
    });
  }
  workers.emplace_back([&] {
    while (!stop) {
      table.Send(7);  // no client: copies the table and writes a warning
    }
  });
  rig.stepTo(15);  // the first publication
  // The second needs changes made after the first: on a busy machine the threads may not have
  // run yet, so wait for some before stepping on.
  const int seen = changes.load();
  while (changes.load() < seen + 8) {
    std::this_thread::yield();
  }
  rig.stepTo(60);
  stop = true;
  for (auto& w : workers) {
    w.join();
  }
  for (auto& s : states) {
    s->Exit();
  }
  EXPECT_GE(api.times().size(), 2u);
  EXPECT_EQ(table.snapshot().Tasks->size(), 4u);
}

}  // namespace
}  // namespace bm::features
