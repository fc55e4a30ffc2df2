// The digest queue's sender through the real hosted-API client, against the fake hosted API over
// HTTPS on loopback.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/queries/digest_queue.h"
#include "api-client/api_client.h"
#include "core/polytick/polytick.h"
#include "core/polytick/tick_clock.h"
#include "testing/net_kit.h"

namespace bm::queries {
namespace {

using nlohmann::json;

constexpr uint64_t kMaxId = 18446744073709551615u;

SteadyTime deadline() { return SteadyClock::now() + 30 * kSecond; }

// The fake keeps each body as Latin-1 text; these are its bytes.
std::string latin1Bytes(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); i++) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC0 && i + 1 < utf8.size()) {
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (utf8[++i] & 0x3F)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    return "<inflateInit2 failed>";
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

class DigestQueueHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok()) << pki_.error();
    setenv("SSL_CERT_FILE", pki_.ca1.c_str(), 1);
    xnet::http::SetDefaultTransport(xnet::http::makeTransport({}));
    testkit::HttpFake::Options o;
    o.script = testkit::fakePath("fake_api.py");
    o.tls = pki_.server;
    o.extra_args = {"--token", "T"};
    fake_ = std::make_unique<testkit::HttpFake>(o);
    ASSERT_TRUE(fake_->ok());
    api_client::SetBaseURL("https://localhost:" + std::to_string(fake_->port()) + "/api");
    client_ = api_client::NewClient("T");

    ticker_ = polytick::New(kSecond, kSecond, clock_);
    clock_.waitIdle();
    sub_ = ticker_->Subscribe("DigestQueue");
    auto q = NewDigestQueue(500, 20000, 0, &client_->Queries, sub_, nullptr,
                            [this](std::string_view, std::string_view status) {
                              std::lock_guard<std::mutex> lock(mu_);
                              checkins_.emplace_back(status);
                            });
    ASSERT_TRUE(q.has_value()) << q.error().text();
    q_ = *q;
  }
  void TearDown() override {
    if (q_) {
      sub_->Unsubscribe();
      q_->Close();
      EXPECT_TRUE(q_->WaitSender(deadline()));
    }
  }
  void tick() {
    clock_.advance(kSecond);
    clock_.waitIdle();
    ASSERT_TRUE(q_->WaitTicksHandled(++ticks_, deadline()));
  }
  std::vector<std::string> checkins() {
    std::lock_guard<std::mutex> lock(mu_);
    return checkins_;
  }

  testkit::TestPki pki_;
  std::unique_ptr<testkit::HttpFake> fake_;
  api_client::Client* client_ = nullptr;
  polytick::ManualTickClock clock_{Time::fromUnix(1600000000, 0)};
  std::shared_ptr<polytick::Ticker> ticker_;
  std::shared_ptr<polytick::Subscriber> sub_;
  std::shared_ptr<DigestQueue> q_;
  uint64_t ticks_ = 0;
  std::mutex mu_;
  std::vector<std::string> checkins_;
};

TEST_F(DigestQueueHttp, OnePutOfTheRecords) {
  ASSERT_EQ(q_->QueueQueryDigest(1, 0, "", "GET ?"), QueueStatus::kQueued);
  ASSERT_EQ(q_->QueueQueryDigest(kMaxId, 0, "", "SET ? \"\xc3\xa9\""), QueueStatus::kQueued);
  tick();
  json recs = fake_->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["method"], "PUT");
  EXPECT_EQ(recs[0]["path"], "/api/v2/queries");
  const std::string want =
      R"([{"id":"1","created":0,"type":"","digest":"GET ?","tags":null},)"
      R"({"id":"18446744073709551615","created":0,"type":"","digest":"SET ? \"é\"","tags":null}])";
  EXPECT_EQ(recs[0]["json"], json::parse(want));
  // The key order, from the body itself.
  std::string body = gunzip(latin1Bytes(recs[0]["body"].get<std::string>()));
  EXPECT_EQ(nlohmann::ordered_json::parse(body, nullptr, false).dump(),
            nlohmann::ordered_json::parse(want).dump());
  EXPECT_EQ(checkins(), (std::vector<std::string>{"Started", "OK"}));
}

TEST_F(DigestQueueHttp, FailureStatusFailsTheBatch) {
  fake_->script("PUT", "/api/v2/queries", json::array({{{"status", 503}}, {{"status", 200}}}));
  for (uint64_t id = 1; id <= 300; id++) {
    ASSERT_EQ(q_->QueueQueryDigest(id, 0, "", "GET ?"), QueueStatus::kQueued);
  }
  tick();
  // 300 of 500 pending: all given up and forgotten.
  for (uint64_t id = 1; id <= 300; id++) {
    ASSERT_EQ(q_->QueueQueryDigest(id, 0, "", "GET ?"), QueueStatus::kQueued) << id;
  }
  tick();
  json recs = fake_->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["json"].size(), 64u);
  EXPECT_EQ(recs[1]["json"].size(), 32u);
  EXPECT_EQ(recs[1]["json"][0]["id"], "1");
  EXPECT_EQ(checkins(), (std::vector<std::string>{"Started", "Error", "OK"}));
}

}  // namespace
}  // namespace bm::queries
