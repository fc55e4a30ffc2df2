// The tag task against the fake hosted API (real HTTPS on loopback), its ticks from a real ticker
// on a hand-stepped clock.
#include "agents/dbagent/tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/queryagent/event_sender.h"
#include "api-client/api_client.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/net_kit.h"
#include "xnet/http/http.h"

namespace bm::dbagent {
namespace {

using nlohmann::json;
using telemetry::Sample;

constexpr uint64_t kHost = 77;

// Sends run on detached threads that may outlive a test, as they may outlive the tag task. The
// agent ends with _exit so that process-wide objects (the API's base URL, OpenSSL's state) are
// never destroyed under such a thread; this binary ends the same way once its results are out.
class ExitLikeTheAgent final : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(unit.Passed() ? 0 : 1);
  }
};
const bool kExitInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ExitLikeTheAgent);
  return true;
}();

std::string metric(std::string_view rest) {
  return std::string(kQueryTagMetricsPrefix) + std::string(rest);
}

class RecordingReporter final : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& queries) override {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(queries);
  }
  std::vector<std::vector<api_client::Query>> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<api_client::Query>> reports_;
};

class TagTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAllowedTagNames({});
    SetDeniedTagNames({"uuid"});
    saved_writer_ = log::currentWriter();
    log::UseDestination(capture_);
  }

  // Starts the fake hosted API; `Start` without it runs the task with no client.
  void startFake() {
    pki_ = std::make_unique<testkit::TestPki>();
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    setenv("SSL_CERT_FILE", pki_->ca1.c_str(), 1);
    xnet::http::SetDefaultTransport(xnet::http::makeTransport({}));
    testkit::HttpFake::Options o;
    o.script = testkit::fakePath("fake_api.py");
    o.tls = pki_->server;
    o.extra_args = {"--token", "T"};
    fake_ = std::make_unique<testkit::HttpFake>(o);
    ASSERT_TRUE(fake_->ok());
    api_client::SetBaseURL("https://localhost:" + std::to_string(fake_->port()) + "/api");
    api_client::Client* c = api_client::NewClient("T");
    c->setTimeout(10 * kSecond);
    client_ = queryagent::processClient(c);
  }

  void start(bool dry_run = false) {
    settings_.hostId = kHost;
    settings_.dryRun = dry_run;
    settings_.clock = &clock_;
    settings_.random = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return u_;
    };
    settings_.tickDone = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      handled_++;
      cv_.notify_all();
    };
    ticker_ = polytick::New(kSecond, kSecond, clock_);
    clock_.waitIdle();
    sub_ = ticker_->Subscribe("ProcessTags");
    polytick::TickQueue& ticks = sub_->C();
    task_ = std::thread([this, &ticks] {
      ProcessTags(tags_, ticks, client_, reporter_, "du-derur-uvadu", &stats_, settings_);
    });
    // A tag that is never taken: once it is gone, the task has started and fixed its clock.
    offer({{0, "uuid", "probe"}});
  }

  void TearDown() override {
    if (task_.joinable()) {
      tags_.close();
      task_.join();
    }
    if (ticker_) {
      ticker_->Stop();
    }
    log::installWriter(saved_writer_);
    SetDeniedTagNames({});
  }

  // Offers tags and waits until the task took them, so the next tick comes after them.
  void offer(const std::vector<QueryTag>& tags) {
    for (const auto& t : tags) {
      ASSERT_TRUE(tags_.send(t));
    }
    ASSERT_TRUE(testkit::waitFor([&] { return tags_.size() == 0; }, std::chrono::seconds(20)));
  }

  // One second on the clock, and the task's work for its tick.
  void tick() {
    clock_.advance(kSecond);
    clock_.waitIdle();
    ticks_++;
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return handled_ >= ticks_; }))
        << "tick " << ticks_ << " not handled";
  }
  void ticks(int n) {
    for (int i = 0; i < n; i++) {
      tick();
    }
  }

  // The samples the task sent since the last call.
  std::vector<Sample> samples() {
    std::vector<Sample> out;
    while (auto s = stats_.tryRecv()) {
      out.push_back(std::move(*s));
    }
    return out;
  }
  static double point(const Sample& s, std::string_view rest) {
    const auto* p = s.Points.find(metric(rest));
    return p == nullptr ? -1 : p->Value;
  }
  void setU(double u) {
    std::lock_guard<std::mutex> lock(mu_);
    u_ = u;
  }

  std::unique_ptr<testkit::TestPki> pki_;
  std::unique_ptr<testkit::HttpFake> fake_;
  std::shared_ptr<api_client::Client> client_;
  polytick::ManualTickClock clock_{Time::fromUnix(1600000000, 0)};
  std::shared_ptr<polytick::Ticker> ticker_;
  std::shared_ptr<polytick::Subscriber> sub_;
  Chan<QueryTag> tags_{4096};
  Chan<Sample> stats_{400};
  RecordingReporter reporter_;
  TagTaskSettings settings_;
  std::thread task_;
  std::shared_ptr<testkit::LogLines> capture_ = std::make_shared<testkit::LogLines>();
  std::shared_ptr<log::LineWriter> saved_writer_;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t handled_ = 0;
  uint64_t ticks_ = 0;
  double u_ = 0;
};

json queriesPuts(testkit::HttpFake& fake) {
  json out = json::array();
  for (const auto& r : fake.records()) {
    if (r["method"] == "PUT" && r["path"] == "/api/v2/queries") {
      out.push_back(r);
    }
  }
  return out;
}

TEST_F(TagTaskTest, NewTagsAreSentOnceAfterAMinute) {
  startFake();
  start();
  offer({{1, "app", "a"},
         {2, "env", "x"},
         {1, "app", "b"},
         {1, "app", "a"},  // again: definitely seen, not sent twice
         {1, "env", "y"},
         {0, "app", "zero"}});
  tick();
  auto s = samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Host, kHost);
  EXPECT_EQ(s[0].Timestamp, 1600000001u);
  EXPECT_EQ(point(s[0], "sketch.never_seen.tput"), 5);
  EXPECT_EQ(point(s[0], "sketch.definitely_seen.tput"), 1);
  EXPECT_EQ(point(s[0], "sketch.perhaps_seen.tput"), -1);  // zero counts are left out
  EXPECT_EQ(point(s[0], "discarded.tput"), -1);
  for (const auto& p : s[0].Points) {
    EXPECT_EQ(p.Type, 'g') << p.Name;
  }

  ticks(59);  // 60 s: not yet after the first send time
  EXPECT_TRUE(samples().empty());
  EXPECT_TRUE(reporter_.reports().empty());
  tick();
  s = samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(point(s[0], "new.tput"), 5);
  ASSERT_TRUE(
      testkit::waitFor([&] { return queriesPuts(*fake_).size() == 1; }, std::chrono::seconds(20)));
  json body = queriesPuts(*fake_)[0]["json"];
  ASSERT_TRUE(body.is_array()) << body;
  std::map<std::string, json> byId;
  for (const auto& q : body) {
    byId[q["id"].get<std::string>()] = q["tags"];
  }
  EXPECT_EQ(byId.size(), 2u) << body;  // query 0 is left out
  EXPECT_EQ(byId["1"], json::parse(R"({"app":["a","b"],"env":["y"]})"));
  EXPECT_EQ(byId["2"], json::parse(R"({"env":["x"]})"));
  ASSERT_EQ(reporter_.reports().size(), 1u);
  EXPECT_EQ(reporter_.reports()[0].size(), 2u);

  // Within the sketch's memory the same tag is never offered again.
  offer({{2, "env", "x"}});
  tick();
  s = samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(point(s[0], "sketch.definitely_seen.tput"), 1);
}

TEST_F(TagTaskTest, AllowListWinsOverDenyList) {
  struct Case {
    std::vector<std::string> allowed, denied;
    double taken;  // of the tags app, uuid, env
  };
  const Case cases[] = {
      {{"app"}, {"app", "env"}, 1},
      {{}, {}, 3},
      {{}, {"uuid"}, 2},
      {{"app", "uuid"}, {"uuid"}, 2},
  };
  start();
  uint64_t q = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.allowed) + ::testing::PrintToString(c.denied));
    SetAllowedTagNames(c.allowed);
    SetDeniedTagNames(c.denied);
    offer({{q, "app", "v"}, {q, "uuid", "v"}, {q, "env", "v"}});
    q++;
    tick();
    auto s = samples();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(point(s[0], "sketch.never_seen.tput"), c.taken);
  }
}

// Under dry-run every payload is built and reported and nothing goes to the API; the batch limit
// grows by 45 a send up to 3000, and sends are 54 to 66 s apart.
TEST_F(TagTaskTest, LimitAndScheduleUnderDryRun) {
  startFake();
  start(/*dry_run=*/true);
  uint64_t q = 1;
  auto newTags = [&](int n) {
    std::vector<QueryTag> v;
    for (int i = 0; i < n; i++) {
      v.push_back({q++, "app", "v"});
    }
    offer(v);
  };
  // Ticks until the next report; answers how many it took.
  auto ticksUntilReport = [&] {
    const size_t before = reporter_.reports().size();
    for (int n = 1; n <= 100; n++) {
      tick();
      if (reporter_.reports().size() > before) {
        return n;
      }
    }
    return -1;
  };
  auto lastReportSize = [&] { return reporter_.reports().back().size(); };

  newTags(301);
  tick();
  auto s = samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(point(s[0], "discarded.tput"), 1);
  EXPECT_EQ(point(s[0], "sketch.never_seen.tput"), 300);

  // The first send on the first tick after 60 s; each later one on the first tick after the
  // spacing drawn at the send before: 54 s for u = 0, 60 s for u = 0.5, 66 s for u near 1.
  EXPECT_EQ(ticksUntilReport(), 60);
  EXPECT_EQ(lastReportSize(), 300u);
  s = samples();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(point(s.back(), "new.tput"), 300);
  struct Step {
    double nextU;
    int ticks;
  };
  const Step steps[] = {{0.5, 55}, {0.999999, 61}, {0, 66}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.ticks);
    newTags(1);
    setU(st.nextU);
    EXPECT_EQ(ticksUntilReport(), st.ticks);
  }
  // Four sends so far (limit 480); after the fifth it is 525.
  newTags(1);
  ASSERT_EQ(ticksUntilReport(), 55);
  newTags(526);
  (void)samples();
  EXPECT_EQ(ticksUntilReport(), 55);
  EXPECT_EQ(lastReportSize(), 525u);
  // Sends 7 to 60 bring the limit to 3000, where it stays.
  for (int send = 7; send <= 60; send++) {
    newTags(1);
    ASSERT_EQ(ticksUntilReport(), 55) << send;
  }
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    (void)samples();
    newTags(3001);
    ASSERT_EQ(ticksUntilReport(), 55);
    EXPECT_EQ(lastReportSize(), 3000u);
    double discarded = 0;
    for (const auto& smp : samples()) {
      discarded += std::max(0.0, point(smp, "discarded.tput"));
    }
    EXPECT_EQ(discarded, 1);
  }
  EXPECT_TRUE(queriesPuts(*fake_).empty());
}

// A send the API holds unanswered keeps the token: the next due tick reports the wait.
TEST_F(TagTaskTest, SendStillRunningIsCountedAsAWait) {
  startFake();
  fake_->script("PUT", "/api/v2/queries", json::array({{{"action", "hang"}}}));
  start();
  offer({{1, "app", "a"}});
  ticks(61);
  ASSERT_TRUE(
      testkit::waitFor([&] { return queriesPuts(*fake_).size() == 1; }, std::chrono::seconds(20)));
  (void)samples();
  offer({{2, "app", "b"}});
  ticks(55);
  auto s = samples();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(point(s.back(), "send_wait.tput"), 1);
  EXPECT_EQ(point(s.back(), "new.tput"), -1);
  EXPECT_EQ(reporter_.reports().size(), 1u);
}

TEST(SendTags, FailuresAreLogged) {
  testkit::TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  setenv("SSL_CERT_FILE", pki.ca1.c_str(), 1);
  xnet::http::SetDefaultTransport(xnet::http::makeTransport({}));
  testkit::HttpFake::Options o;
  o.script = testkit::fakePath("fake_api.py");
  o.tls = pki.server;
  o.extra_args = {"--token", "T"};
  testkit::HttpFake fake(o);
  ASSERT_TRUE(fake.ok());
  api_client::SetBaseURL("https://localhost:" + std::to_string(fake.port()) + "/api");
  api_client::Client* client = api_client::NewClient("T");
  fake.script("PUT", "/api/v2/queries",
              json::array({{{"status", 500}}, {{"status", 201}}, {{"status", 200}}}));

  auto saved = log::currentWriter();
  auto capture = std::make_shared<testkit::LogLines>();
  log::UseDestination(capture);
  const std::vector<api_client::Query> payload = buildPayload({{5, {{5, "app", "a"}}}});
  sendTags(*client, payload);
  const std::string after500 = capture->joined();
  sendTags(*client, payload);
  const std::string after201 = capture->joined().substr(after500.size());
  sendTags(*client, payload);
  const std::string after200 = capture->joined().substr(after500.size() + after201.size());
  log::installWriter(saved);

  EXPECT_NE(after500.find("[WARN]"), std::string::npos) << after500;
  EXPECT_NE(after500.find("can't update tags: "), std::string::npos) << after500;
  EXPECT_EQ(after500.find("can't update tags: HTTP 500"), std::string::npos) << after500;
  EXPECT_NE(after201.find("can't update tags: HTTP 201\n"), std::string::npos) << after201;
  EXPECT_EQ(after200, "");
  EXPECT_EQ(queriesPuts(fake).size(), 3u);
}

TEST(BuildPayload, OneRecordPerQueryWithValuesInArrivalOrder) {
  PendingTags pending;
  pending[9] = {{9, "b", "2"}, {9, "a", "1"}, {9, "b", "1"}, {9, "b", "2"}};
  pending[0] = {{0, "a", "x"}};
  pending[3] = {{3, "a", "y"}};
  auto payload = buildPayload(pending);
  ASSERT_EQ(payload.size(), 2u);
  std::map<uint64_t, std::map<std::string, std::vector<std::string>>> got;
  for (const auto& q : payload) {
    EXPECT_EQ(q.Created, 0u);
    EXPECT_EQ(q.Type, "");
    EXPECT_EQ(q.Digest, "");
    ASSERT_TRUE(q.Tags.has_value());
    got[q.Id] = *q.Tags;
  }
  EXPECT_EQ(got[9]["b"], (std::vector<std::string>{"2", "1", "2"}));  // repeats kept
  EXPECT_EQ(got[9]["a"], (std::vector<std::string>{"1"}));
  EXPECT_EQ(got[3]["a"], (std::vector<std::string>{"y"}));
  EXPECT_TRUE(buildPayload({}).empty());
}

}  // namespace
}  // namespace bm::dbagent
