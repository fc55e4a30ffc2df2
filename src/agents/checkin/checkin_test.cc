#include "agents/checkin/checkin.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents/checkin/test_rig.h"
#include "core/ident/ident.h"
#include "core/text/timefmt.h"
#include "testing/test_kit.h"

namespace bm::checkin {
namespace {

using nlohmann::json;
using testrig::FakeApi;
using testrig::LogCapture;
using testrig::SteppedTicker;

// A table on a stepped clock, and the statuses each state's callback saw.
struct Rig {
  polytick::ManualTickClock clock;
  Table table{clock};
  std::mutex mu;
  std::vector<std::string> seen;

  std::shared_ptr<State> start(const std::string& name, Duration timeout = {}) {
    auto s = table.StartWithTimeout(name, timeout);
    s->Subscribe([this](const std::string& st) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(st);
    });
    return s;
  }
  std::vector<std::string> statuses() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  api_client::AgentTaskStatus entry(const std::string& name) {
    const api_client::AgentStatus st = table.snapshot();
    for (const auto& t : *st.Tasks) {
      if (t.Name == name) {
        return t;
      }
    }
    return {};
  }
};

TEST(Checkin, ExitShowsHowTheTaskEnded) {
  struct Case {
    const char* name;
    std::function<void(State&)> before;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"ok", [](State& s) { s.Ok(); }, "ExitedOK"},
      {"warn", [](State& s) { s.Warn("w"); }, "ExitedWarn"},
      {"error", [](State& s) { s.Error("e"); }, "Exited"},
      {"unfinished", [](State& s) { s.Unfinished("u"); }, "Exited"},
      {"started", [](State&) {}, "ExitedOK"},
      {"condok-false", [](State& s) { s.CondOk(false); }, "Exited"},
      {"condok-true", [](State& s) { s.CondOk(true); }, "ExitedOK"},
  };
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = rig.start(c.name);
    EXPECT_EQ(s->Get(), "Started");
    c.before(*s);
    s->Exit();
    EXPECT_EQ(s->Get(), c.want);
    EXPECT_EQ(rig.statuses().back(), c.want);
  }
  EXPECT_EQ(rig.table.Update("x", "Exited", ""), "ExitedOK");
  EXPECT_EQ(rig.table.Get("x"), "ExitedOK");
  EXPECT_EQ(rig.table.Update("x", "Timeout", ""), "Timeout");
  EXPECT_EQ(rig.table.Update("x", "Exited", ""), "Exited");
  EXPECT_EQ(rig.table.Get("nothing"), "");
}

TEST(Checkin, AChangeAfterExitPanicsAndChangesNothing) {
  Rig rig;
  auto s = rig.start("n");
  s->Exit();
  try {
    s->Ok();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "checkin OK for exited n");
  }
  EXPECT_THROW(s->Warn("x"), Panic);
  EXPECT_EQ(s->Get(), "ExitedOK");
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"ExitedOK"}));
}

TEST(Checkin, RunWithStateMarksAThrowingTaskAndKeepsItsException) {
  Rig rig;
  auto s = rig.start("t");
  try {
    runWithState(*s, [] { throw std::runtime_error("boom"); });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(s->Get(), "Exited");
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"Error", "Exited"}));

  // A task that exited itself and then throws keeps its own exception, not a second panic.
  auto self = rig.start("self");
  EXPECT_THROW(runWithState(*self,
                            [&] {
                              self->Ok();
                              self->Exit();
                              throw std::logic_error("late");
                            }),
               std::logic_error);
  EXPECT_EQ(self->Get(), "ExitedOK");

  auto fine = rig.start("fine");
  runWithState(*fine, [&] { fine->Ok(); });
  EXPECT_EQ(fine->Get(), "ExitedOK");
}

TEST(Checkin, EventsBelongToTheirStatus) {
  Rig rig;
  auto s = rig.start("x");
  s->Warn("x");
  EXPECT_EQ(rig.entry("x").Event, "x");
  EXPECT_EQ(rig.entry("x").Status, "Warn");
  rig.clock.advance(3 * kSecond);
  s->Ok();
  EXPECT_EQ(rig.entry("x").Event, "");
  EXPECT_EQ(rig.entry("x").Ts, 1600000003u);
}

TEST(Checkin, ShaIsTheLastWordOfTheBuildLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b c", "c"}, {"abc", ""}, {" abc", ""}, {"", ""}, {"a ", ""}, {"x  y", "y"}};
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(shaOf(line), want);
  }
  polytick::ManualTickClock clock;
  Table table(clock);
  table.Setup("du-derur-uvadu", "1.8.429", "du-derur-uvadu 1.8.429 deadbeef", nullptr);
  const auto st = table.snapshot();
  EXPECT_EQ(st.Sha, "deadbeef");
  EXPECT_EQ(st.Version, "1.8.429");
  EXPECT_EQ(st.Started, 1600000000u);
  EXPECT_EQ(st.Pid, getpid());
  ASSERT_TRUE(st.Tasks.has_value());  // a made list, written []
  EXPECT_TRUE(st.Tasks->empty());
}

TEST(Checkin, TheSilenceWatchdogMarksATaskOncePerSilence) {
  LogCapture cap;
  Rig rig;
  auto s = rig.start("w", 10 * kSecond);
  auto step = [&](int seconds) {
    rig.clock.waitIdle(1);
    rig.clock.advance(seconds * kSecond);
    rig.clock.waitIdle(1);
  };
  const char* kWarning = "checkin timeout for w";
  step(10);  // 10 s of silence
  EXPECT_EQ(s->Get(), "Timeout");
  EXPECT_EQ(cap.lines->count(kWarning), 1);
  step(5);
  s->Ok();  // the next change replaces it
  EXPECT_EQ(s->Get(), "OK");
  step(5);  // 5 s since the change: not silent
  EXPECT_EQ(s->Get(), "OK");
  step(5);  // silent again, within 60 s of the warning
  EXPECT_EQ(s->Get(), "Timeout");
  EXPECT_EQ(cap.lines->count(kWarning), 1);
  step(5);
  step(5);  // still the same silence: marked once
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"Timeout", "OK", "Timeout"}));
  s->Ok();
  step(5);
  step(40);  // 75 s in: a new silence, and a warning again
  EXPECT_EQ(s->Get(), "Timeout");
  EXPECT_EQ(cap.lines->count(kWarning), 2);
  s->Exit();
  EXPECT_EQ(s->Get(), "Exited");
  EXPECT_EQ(rig.statuses().back(), "Exited");
}

// The check-in loop against the fake API, the check-in items and the outcome lines.
class CheckinApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api_.ok()); }
  LogCapture cap_;
  FakeApi api_;
};

TEST_F(CheckinApi, TheLoopChecksInOnceAMinuteAtItsSecond) {
  SteppedTicker ticks;
  Table table(ticks.clock);
  table.Setup("du-derur-uvadu", "1.8.429", "du-derur-uvadu 1.8.429 built abc123", api_.client);
  table.Start("a")->Ok();
  table.Start("b")->Warn("slow");
  table.Start("c")->Exit();
  auto d = table.Start("d");
  d->Error("bad");
  d->Exit();

  std::thread loop(
      [&] { table.SendLoop("tok", 7, ticks.queue(), [&](ts::Ts t) { ticks.handled(t); }); });
  const auto salt = static_cast<uint32_t>(ident::IDFromString("tok:7"));
  std::vector<ts::Ts> want;
  ts::Ts next = 0;
  auto expect = [&](ts::Ts t) {
    if (next == 0 || t >= next) {
      want.push_back(t);
      // The clock stands half a second past the tick: the next minute, always.
      const ts::Ts minute = t / 60 * 60 + 60;
      next = ts::RandomlyWithinNext(minute, 60, {salt});
    }
  };
  ASSERT_TRUE(ticks.step());
  expect(ticks.now());
  // Through the last second of the fourth whole minute after the first tick's.
  const ts::Ts end = (ticks.now() / 60 + 5) * 60 - 1;
  while (ticks.now() < end) {
    ASSERT_TRUE(ticks.step());
    expect(ticks.now());
  }
  // A tick that comes late, two seconds after the chosen one, still sends.
  const ts::Ts late = next + 2;
  ASSERT_TRUE(ticks.step((late - ticks.now()) * kSecond));
  expect(ticks.now());
  ASSERT_TRUE(ticks.step());
  expect(ticks.now());
  ticks.stop();
  loop.join();

  const auto recs = api_.records("/hosts/7/agents/du-derur-uvadu/checkin");
  ASSERT_EQ(recs.size(), want.size());
  ASSERT_EQ(want.size(), 6u);  // the first tick, one in each of the four minutes, the late one
  EXPECT_EQ(want.back(), late);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const json& body = recs[i]["json"];
    EXPECT_EQ(recs[i]["method"], "POST");
    EXPECT_EQ(body["ts"], want[i]);
    EXPECT_EQ(body["pid"], getpid());
    EXPECT_EQ(body["version"], "1.8.429");
    EXPECT_EQ(body["started"], 1600000020u);
    EXPECT_EQ(body["sha"], "abc123");
    std::map<std::string, std::pair<std::string, std::string>> tasks;
    for (const auto& t : body["tasks"]) {
      tasks[t["name"]] = {t["status"], t["event"]};
    }
    EXPECT_EQ(tasks,
              (std::map<std::string, std::pair<std::string, std::string>>{{"a", {"OK", ""}},
                                                                          {"b", {"Warn", "slow"}},
                                                                          {"c", {"ExitedOK", ""}},
                                                                          {"d", {"Exited", ""}}}));
  }
  for (size_t i = 1; i < want.size() - 1; ++i) {
    EXPECT_EQ(want[i] / 60, want[0] / 60 + i);  // one in each later minute
  }
  EXPECT_EQ(cap_.lines->count("checkin OK"), 6);
  EXPECT_EQ(cap_.lines->count("\tCheckin done! Go again at 2020-"), 6);
  EXPECT_EQ(cap_.lines->joined().find("tok"), std::string::npos);  // the token is never logged
}

// A check-in at second :00 chooses its next second in the following minute unless the clock
// stands exactly on the minute; a fraction of a second past it is not "already whole".
TEST_F(CheckinApi, ACheckInAtSecondZeroIsTheMinutesOnly) {
  const ts::Ts minute = 1600000020 / 60 * 60 + 60;  // the whole minute after the rig's start
  const auto salt = static_cast<uint32_t>(ident::IDFromString("tok:7"));
  struct Case {
    const char* name;
    Duration past;  // how far past the minute the clock stands at the tick
    ts::Ts next;    // the second chosen for the next check-in
  };
  const Case cases[] = {
      {":00.000", Duration::zero(), ts::RandomlyWithinNext(minute, 60, {salt})},
      {":00.5", 500 * kMillisecond, ts::RandomlyWithinNext(minute + 60, 60, {salt})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)api_.fake->command({{"cmd", "clear"}});
    cap_.lines->clear();
    SteppedTicker ticks(Time::fromUnix(minute - 1, 0).add(c.past));
    Table table(ticks.clock);
    table.Setup("du-derur-uvadu", "1.8.429", "x", api_.client);
    std::thread loop(
        [&] { table.SendLoop("tok", 7, ticks.queue(), [&](ts::Ts t) { ticks.handled(t); }); });
    ASSERT_TRUE(ticks.step());  // the first tick, at second :00, always sends
    ASSERT_EQ(ticks.now(), minute);
    ticks.stop();
    loop.join();
    EXPECT_EQ(api_.records("/checkin").size(), 1u);
    EXPECT_EQ(cap_.lines->count("\tCheckin done! Go again at " +
                                text::TimeString(ts::Time(c.next), false)),
              1)
        << cap_.lines->joined();
  }
  // Stepped through the minute at half a second past each tick: that minute's check-in is the
  // one at :00, the next comes at the chosen second of the following minute.
  (void)api_.fake->command({{"cmd", "clear"}});
  SteppedTicker ticks(Time::fromUnix(minute - 1, 500 * 1000 * 1000));
  Table table(ticks.clock);
  table.Setup("du-derur-uvadu", "1.8.429", "x", api_.client);
  std::thread loop(
      [&] { table.SendLoop("tok", 7, ticks.queue(), [&](ts::Ts t) { ticks.handled(t); }); });
  const ts::Ts next = cases[1].next;
  while (ticks.now() < next) {
    ASSERT_TRUE(ticks.step());
  }
  ticks.stop();
  loop.join();
  std::vector<ts::Ts> sent;
  for (const auto& r : api_.records("/checkin")) {
    sent.push_back(r["json"]["ts"].get<ts::Ts>());
  }
  EXPECT_EQ(sent, (std::vector<ts::Ts>{minute, next}));
}

TEST_F(CheckinApi, EachOutcomeHasItsLine) {
  log::SetLevel(log::INFO);  // the dialer's debug lines are not the outcome
  polytick::ManualTickClock clock;
  Table table(clock);
  table.Setup("du-derur-uvadu", "1.8.429", "x", api_.client);
  const std::string path = "/api/v2/hosts/7/agents/du-derur-uvadu/checkin";
  struct Case {
    json answer;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{{"status", 200}}, "checkin OK"},
      {{{"status", 204}}, "checkin failed with http status 204 204 No Content"},
      {{{"status", 500}}, "[WARN]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    api_.fake->script("POST", path, json::array({c.answer}));
    cap_.lines->clear();
    table.Send(7);
    ASSERT_EQ(cap_.lines->all().size(), 1u) << cap_.lines->joined();
    EXPECT_NE(cap_.lines->all()[0].find(c.line), std::string::npos) << cap_.lines->joined();
  }
  EXPECT_NE(cap_.lines->all()[0].find("checkin failed: "), std::string::npos);
  EXPECT_EQ(table.snapshot().Tasks->size(), 0u);

  // An API that nobody serves.
  api_client::SetBaseURL("https://localhost:" + std::to_string(testkit::freePort()) + "/api");
  cap_.lines->clear();
  table.Send(7);
  api_client::SetBaseURL(api_.baseURL());
  ASSERT_EQ(cap_.lines->all().size(), 1u) << cap_.lines->joined();
  EXPECT_NE(cap_.lines->all()[0].find("[WARN] pid["), std::string::npos);
  EXPECT_NE(cap_.lines->all()[0].find("checkin failed: "), std::string::npos);
  EXPECT_EQ(api_.records("/checkin").size(), 3u);  // nothing retried
}

TEST_F(CheckinApi, StartupAndShutdownEvents) {
  polytick::ManualTickClock clock(Time::fromUnix(1600000100, 0));
  SendStartupEvent(api_.client, 7, "du-derur-uvadu", "1.8.429", clock);
  SendShutdownEvent(api_.client, 7, "du-derur-uvadu 1.8.429 stopped: signal received (terminated)",
                    clock);
  const auto recs = api_.records("/api/v2/events");
  ASSERT_EQ(recs.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Agent Startup", "du-derur-uvadu starting version 1.8.429"},
      {"Agent Shutdown", "du-derur-uvadu 1.8.429 stopped: signal received (terminated)"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& ev = recs[i]["json"];
    EXPECT_EQ(ev["type"], want[i].first);
    EXPECT_EQ(ev["message"], want[i].second);
    EXPECT_EQ(ev["level"], "info");
    EXPECT_EQ(ev["group"], "system");
    EXPECT_EQ(ev["host"], 7);
    EXPECT_EQ(ev["start"], 1600000100);
    const std::string id = ev["uuid"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(recs[0]["json"]["uuid"], recs[1]["json"]["uuid"]);
  EXPECT_EQ(cap_.lines->count("sent agent startup event to API"), 1);
  EXPECT_EQ(cap_.lines->count("sending shutdown event"), 1);
  EXPECT_EQ(cap_.lines->count("could not send"), 0);

  api_.fake->script("POST", "/api/v2/events", json::array({{{"status", 500}}}));
  cap_.lines->clear();
  SendStartupEvent(api_.client, 7, "du-derur-uvadu", "1.8.429", clock);
  SendShutdownEvent(api_.client, 7, "bye", clock);
  EXPECT_EQ(cap_.lines->count("could not send agent startup event to API"), 1)
      << cap_.lines->joined();
  EXPECT_EQ(cap_.lines->count("sending shutdown event"), 1);
  EXPECT_EQ(cap_.lines->count("could not send shutdown event: "), 1) << cap_.lines->joined();
  EXPECT_EQ(api_.records("/api/v2/events").size(), 4u);
}

}  // namespace
}  // namespace bm::checkin
