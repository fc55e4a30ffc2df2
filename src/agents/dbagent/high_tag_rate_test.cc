// The reaction to a high tag rate, its events reaching the fake hosted API over HTTPS.
#include "agents/dbagent/high_tag_rate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/dbagent/query_tags.h"
#include "agents/queryagent/event_sender.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/net_kit.h"
#include "xnet/http/http.h"

namespace bm::dbagent {
namespace {

using nlohmann::json;

// Whether some line of `text` is a `level` line ending with `msg` (the header before the level
// and the process id after it vary).
bool hasLine(const std::string& text, std::string_view level, std::string_view msg) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string_view line(text.data() + start, end - start);
    if (line.find("[" + std::string(level) + "] ") != std::string_view::npos &&
        line.ends_with(msg)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::vector<digest::Tag> families(int names, int perName, const std::string& prefix = "t") {
  std::vector<digest::Tag> out;
  for (int i = 0; i < names; i++) {
    for (int j = 0; j < perName; j++) {
      out.push_back({prefix + std::to_string(i), "v" + std::to_string(j)});
    }
  }
  return out;
}

class HighTagRateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDisableTagging(false);
    resetTagRateMisfires();
    saved_writer_ = log::currentWriter();
    saved_level_ = log::Level();
    log::UseDestination(capture_);
    log::SetLevel(log::DEBUG);
  }
  void TearDown() override {
    log::SetLevel(saved_level_);
    log::installWriter(saved_writer_);
    SetDisableTagging(false);
  }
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
    client_ = queryagent::processClient(api_client::NewClient("T"));
  }
  // The events the fake received, once `n` arrived (and a moment for any extra one).
  json events(size_t n) {
    auto get = [&] {
      json out = json::array();
      for (const auto& r : fake_->records()) {
        if (r["method"] == "POST" && r["path"] == "/api/v2/events") {
          out.push_back(r["json"]);
        }
      }
      return out;
    };
    EXPECT_TRUE(testkit::waitFor([&] { return get().size() >= n; }, std::chrono::seconds(20)));
    return get();
  }

  std::unique_ptr<testkit::TestPki> pki_;
  std::unique_ptr<testkit::HttpFake> fake_;
  std::shared_ptr<api_client::Client> client_;
  std::shared_ptr<testkit::LogLines> capture_ = std::make_shared<testkit::LogLines>();
  std::shared_ptr<log::LineWriter> saved_writer_;
  int saved_level_ = log::INFO;
  ManualClock clock_{Time::fromUnix(1700000000, 0)};
};

void expectEvent(const json& ev, const std::string& level, const std::string& message) {
  EXPECT_EQ(ev["type"], "High Distinct Tag Rate");
  EXPECT_EQ(ev["level"], level);
  EXPECT_EQ(ev["message"], message);
  EXPECT_EQ(ev["metric"], "agents.bm_redis_query.tags.avg_tput");
  EXPECT_EQ(ev["group"], "system");
  EXPECT_EQ(ev["host"], 42);
  EXPECT_EQ(ev["start"], 1700000000);
  EXPECT_EQ(ev["uuid"].get<std::string>().size(), 32u);
}

TEST_F(HighTagRateTest, OneNameOverTheSquareRootIsBlocked) {
  startFake();
  auto fams = families(1, 100, "big");
  for (const auto& t : families(20, 1)) {
    fams.push_back(t);
  }
  std::vector<std::string> blocked;
  TagBlocker record = [&](const std::string& name) { blocked.push_back(name); };
  EXPECT_TRUE(handleHighTagRate(fams, record, 42, client_, {10, &clock_}));
  EXPECT_EQ(blocked, (std::vector<std::string>{"big0"}));
  EXPECT_FALSE(TaggingDisabled());
  EXPECT_TRUE(hasLine(capture_->take(), "INFO",
                      "tag big0 triggered the Tag Rate detector [100 in 120; 21 tag names], "
                      "blocking"));
  json evs = events(1);
  ASSERT_EQ(evs.size(), 1u);
  expectEvent(evs[0], "info",
              "High distinct tag rate detected for \"big0\". Tag metrics disabled for that "
              "particular tag.");
}

TEST_F(HighTagRateTest, FallbackSwitchesTaggingOffWithOneWarnEvent) {
  startFake();
  auto fams = families(1, 100, "big");
  for (const auto& t : families(20, 1)) {
    fams.push_back(t);
  }
  EXPECT_TRUE(handleHighTagRate(fams, blockTagFallback, 42, client_, {10, &clock_}));
  EXPECT_TRUE(TaggingDisabled());
  const std::string text = capture_->take();
  EXPECT_TRUE(
      hasLine(text, "WARN", "cannot blacklist individual tags [\"big0\"]; disabling tag metrics"))
      << text;
  json evs = events(1);
  ASSERT_EQ(evs.size(), 1u);
  expectEvent(evs[0], "warn",
              "High distinct tag rate detected. Tag metrics disabled. Please contact Brindlemoor "
              "for support.");
}

TEST_F(HighTagRateTest, ManyNamesSwitchTaggingOff) {
  startFake();
  std::vector<std::string> blocked;
  TagBlocker record = [&](const std::string& name) { blocked.push_back(name); };
  EXPECT_TRUE(handleHighTagRate(families(120, 1), record, 42, client_, {10, &clock_}));
  EXPECT_TRUE(blocked.empty());
  EXPECT_TRUE(TaggingDisabled());
  const std::string text = capture_->take();
  EXPECT_TRUE(
      hasLine(text, "WARN", "too many tag names [120 names for 120 tags], disabling tag metrics"))
      << text;
  json evs = events(1);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["level"], "warn");
}

TEST_F(HighTagRateTest, FewFamiliesAreAMisfireWithOneInfoLinePerFiveMinutes) {
  struct Step {
    Duration after;  // since the step before
    const char* level;
  };
  const Step steps[] = {
      {0 * kSecond, "INFO"}, {10 * kSecond, "DEBUG"},  {289 * kSecond, "DEBUG"},
      {1 * kSecond, "INFO"}, {299 * kSecond, "DEBUG"},
  };
  std::vector<std::string> blocked;
  TagBlocker record = [&](const std::string& name) { blocked.push_back(name); };
  int number = 0;
  for (const auto& st : steps) {
    clock_.advance(st.after);
    number++;
    SCOPED_TRACE(number);
    // One name with 50 values would be blocked if it were judged at all.
    EXPECT_FALSE(handleHighTagRate(families(1, 50), record, 42, nullptr, {10, &clock_}));
    const std::string text = capture_->take();
    EXPECT_TRUE(
        hasLine(text, st.level,
                fmt::format("tagrate detector misfire: 50 < 100 tags; misfire number {}", number)))
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  EXPECT_TRUE(blocked.empty());
  EXPECT_FALSE(TaggingDisabled());
  EXPECT_EQ(tagRateMisfires(), 5u);
}

TEST_F(HighTagRateTest, FamilyMapsAreTakenByTheirKeys) {
  struct TagLess {
    bool operator()(const digest::Tag& a, const digest::Tag& b) const {
      return std::tie(a.Name, a.Value) < std::tie(b.Name, b.Value);
    }
  };
  std::map<digest::Tag, int, TagLess> fams;
  for (int i = 0; i < 30; i++) {
    fams[{"name", std::to_string(i)}] = i;
  }
  std::vector<std::string> blocked;
  TagBlocker record = [&](const std::string& name) { blocked.push_back(name); };
  // No client: no event, the same answer.
  EXPECT_TRUE(handleHighTagRate(fams, record, 42, nullptr, {2.5, &clock_}));
  EXPECT_EQ(blocked, (std::vector<std::string>{"name"}));
}

}  // namespace
}  // namespace bm::dbagent
