#include "api-client/api_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "testing/net_kit.h"

namespace bm::api_client {
namespace {

using nlohmann::json;
using testkit::HttpFake;

class RecordingLog : public Logger {
 public:
  void Warnf(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The fake API over HTTPS with a CA1 certificate, trusted as a system root.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok()) << pki_.error();
    setenv("SSL_CERT_FILE", pki_.ca1.c_str(), 1);
    // A fresh default transport reads this test's roots.
    xnet::http::SetDefaultTransport(xnet::http::makeTransport({}));
    HttpFake::Options o;
    o.script = testkit::fakePath("fake_api.py");
    o.tls = pki_.server;
    o.extra_args = {"--token", "T"};
    fake_ = std::make_unique<HttpFake>(o);
    ASSERT_TRUE(fake_->ok());
    SetBaseURL("https://localhost:" + std::to_string(fake_->port()) + "/api");
    client_ = NewClient("T");
    client_->Log = &log_;
  }
  static std::string header(const json& rec, const std::string& name) {
    for (const auto& h : rec["headers"]) {
      if (h[0] == name) {
        return h[1];
      }
    }
    return "<none>";
  }

  testkit::TestPki pki_;
  std::unique_ptr<HttpFake> fake_;
  Client* client_ = nullptr;
  RecordingLog log_;
};

TEST_F(Api, WireTable) {
  Event ev;
  ev.Type = "Agent Startup";
  std::map<std::string, std::string> fetched;
  struct Call {
    const char* method;
    const char* path;
    std::function<CallResult()> run;
    json body;
  };
  AgentStatus st;
  st.Pid = 12;
  st.Version = "1.8.429";
  st.Tasks = std::vector<AgentTaskStatus>{{"Pcap", "OK", "", 5}};
  const std::vector<Call> calls = {
      {"POST",
       "/api/v2/hosts/7/agents/du-derur-uvadu/checkin",
       [&] { return client_->Agents.CheckIn(7, "du-derur-uvadu", st); },
       {{"pid", 12},
        {"version", "1.8.429"},
        {"started", 0},
        {"sha", ""},
        {"ts", 0},
        {"tasks", {{{"name", "Pcap"}, {"status", "OK"}, {"event", ""}, {"ts", 5}}}}}},
      {"POST", "/api/v2/hosts/7/agents/du-derur-uvadu/features",
       [&] {
         return client_->Agents.PublishFeatures(7, "du-derur-uvadu",
                                                {{"f", "d", "on", "", "", {}, 3}});
       },
       json::array({{{"name", "f"},
                     {"description", "d"},
                     {"state", "on"},
                     {"severity", ""},
                     {"extra", ""},
                     {"ts", 3}}})},
      {"GET", "/api/v2/hosts/7/agents/du-derur-uvadu/config",
       [&] { return client_->Agents.GetConfig(7, "du-derur-uvadu", fetched); }, json::object()},
      {"PUT",
       "/api/v2/hosts/7/agents/du-derur-uvadu/config/current?version=1",
       [&] {
         return client_->Agents.ReportConfig(7, "du-derur-uvadu",
                                             {{"secret-key", {"v", "cmdline", false}},
                                              {"secret-", {"", "", false}},
                                              {"secret", {"kept", "", false}},
                                              {"api-token", {std::nullopt, "", true}}});
       },
       {{"Elems",
         {{"api-token", {{"value", nullptr}, {"sensitive", true}}},
          {"secret", {{"value", "kept"}}},
          {"secret-", {{"value", ""}}},
          {"secret-key", {{"value", "secret"}, {"source", "cmdline"}}}}}}},
      {"POST", "/api/v2/hosts/7/agents/du-derur-uvadu/profiles/cpu",
       [&] {
         return client_->Agents.SendProfile(7, "du-derur-uvadu", "cpu", std::string("\x00\xff", 2));
       },
       "AP8="},
      {"POST",
       "/api/v2/events",
       [&] { return client_->Events.Create(ev); },
       {{"start", 0},
        {"uuid", ""},
        {"host", 0},
        {"type", "Agent Startup"},
        {"group", "system"},
        {"metric", ""},
        {"duration", 0},
        {"level", ""},
        {"score", 0},
        {"digest", "0"},
        {"message", ""},
        {"meta", ""}}},
      {"PUT", "/api/v2/queries",
       [&] {
         return client_->Queries.BulkCreate({{UINT64_MAX, 9, "redis", "GET ?", std::nullopt}});
       },
       json::array({{{"id", "18446744073709551615"},
                     {"created", 9},
                     {"type", "redis"},
                     {"digest", "GET ?"},
                     {"tags", nullptr}}})},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.path);
    CallResult r = c.run();
    ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(r.response->StatusCode, 200);
  }
  EXPECT_EQ(ev.Group, "system");
  json recs = fake_->records();
  ASSERT_EQ(recs.size(), calls.size());
  uint64_t sum = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].path);
    const json& rec = recs[i];
    EXPECT_EQ(rec["method"], calls[i].method);
    EXPECT_EQ(rec["path"], calls[i].path);
    EXPECT_EQ(rec["json"], calls[i].body);
    EXPECT_EQ(header(rec, "Accept"), "application/json");
    EXPECT_EQ(header(rec, "Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(header(rec, "Pragma"), "no-cache");
    EXPECT_EQ(header(rec, "Authorization"), "Bearer T");
    EXPECT_EQ(header(rec, "User-Agent"), "brindlemoor-cpp-api-client/v0.2.4");
    EXPECT_EQ(header(rec, "Content-Type"), "application/json");
    EXPECT_EQ(header(rec, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(rec, "Accept-Encoding"), "gzip");
    EXPECT_EQ(std::to_string(rec["raw_length"].get<uint64_t>()), header(rec, "Content-Length"));
    sum += rec["raw_length"].get<uint64_t>();
  }
  Stats s = client_->GetStats();
  EXPECT_EQ(s.requestCount, calls.size());
  EXPECT_EQ(s.bytesSent, sum);
  EXPECT_EQ(s.bytesSentByPath.size(), 3u);
  EXPECT_TRUE(s.bytesSentByPath.count("hosts") && s.bytesSentByPath.count("events") &&
              s.bytesSentByPath.count("queries"));
  EXPECT_TRUE(fetched.empty());
  EXPECT_TRUE(log_.lines.empty());
}

TEST(Encode, GoEscapesAndFailures) {
  auto t = encodeJSON({{"t", "<a&b>\xe2\x80\xa8"}, {"bad", "x\xffy"}});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, "{\"t\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"bad\":\"x\xef\xbf\xbdy\"}");
  EXPECT_EQ(json::parse(*t)["t"], "<a&b>\xe2\x80\xa8");
  EXPECT_EQ(encodeJSON({{"s", std::nan("")}}).error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(encodeJSON({{"s", -HUGE_VAL}}).error().text(), "json: unsupported value: -Inf");
  EXPECT_EQ(firstSegment("x"), "_");
  EXPECT_EQ(firstSegment("/"), "_");
  EXPECT_EQ(firstSegment("//a"), "_");
  EXPECT_EQ(firstSegment("/events"), "events");
  EXPECT_EQ(firstSegment("/hosts/7/x"), "hosts");
  EXPECT_EQ(canonicalHeaderKey("content-type"), "Content-Type");
}

TEST(Decode, AsGoDecoderReads) {
  struct Case {
    const char* body;
    const char* error;  // null: success
    size_t entries;
  };
  const Case cases[] = {
      {R"({"a":"1"} xyz)", nullptr, 1},
      {"null", nullptr, 0},
      {R"({"a":1})", "json: cannot unmarshal number into Go value of type string", 0},
      {"[]", "json: cannot unmarshal array into Go value of type map[string]string", 0},
      {R"("x")", "json: cannot unmarshal string into Go value of type map[string]string", 0},
      {R"({"a":"1","a":"2"})", nullptr, 1},
      {"", "EOF", 0},
      {R"({"a":)", "unexpected EOF", 0},
      {R"({"a":null})", nullptr, 1},
      {R"({"a":"1","b":"2"})", nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = decodeStringMap(c.body);
    if (c.error != nullptr) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().text(), c.error);
    } else {
      ASSERT_TRUE(m.has_value()) << m.error().text();
      EXPECT_EQ(m->size(), c.entries);
    }
  }
  EXPECT_EQ(decodeStringMap(R"({"a":"1","a":"2"})")->at("a"), "2");
  EXPECT_EQ(decodeStringMap(R"({"a":null})")->at("a"), "");
}

TEST_F(Api, Answers) {
  Event ev;
  std::string tab80 = "a\tb" + std::string(77, 'c');
  fake_->script("POST", "/api/v2/events",
                json::array({{{"status", 404}, {"body", "nope"}},
                             {{"body", "ok"}},
                             {{"body", tab80}},
                             {{"status", 302}, {"headers", {{"Location", "/x"}}}},
                             {{"status", 302}},
                             {{"body_size", 20 << 20}}}));
  CallResult r = client_->Events.Create(ev);
  json recs = fake_->records();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().text(), "HTTP Status Code: 404 Not Found [sending " +
                                         std::to_string(recs.back()["raw_length"].get<uint64_t>()) +
                                         " bytes]");
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->StatusCode, 404);
  EXPECT_TRUE(client_->Events.Create(ev).status.has_value());
  EXPECT_TRUE(client_->Events.Create(ev).status.has_value());
  ASSERT_EQ(log_.lines.size(), 2u);
  EXPECT_EQ(log_.lines[0], R"(POST /events unexpected payload[2] "ok")");
  EXPECT_EQ(log_.lines[1],
            "POST /events unexpected payload[80] \"a.b" + std::string(47, 'c') + "\"");
  r = client_->Events.Create(ev);
  EXPECT_EQ(r.status.error().text(), R"(Post "/x": api-client does not follow HTTP redirects)");
  EXPECT_EQ(r.response->StatusCode, 302);
  r = client_->Events.Create(ev);
  EXPECT_EQ(r.status.error().text().rfind("HTTP Status Code: 302 Found [sending ", 0), 0u);
  r = client_->Events.Create(ev);
  EXPECT_TRUE(r.status.has_value());
  ASSERT_EQ(log_.lines.size(), 3u);
  EXPECT_NE(log_.lines[2].find("unexpected payload[20971520] \"xxxx"), std::string::npos);
  EXPECT_EQ(fake_->records().size(), 6u);

  std::map<std::string, std::string> m;
  const std::string cfg = "/api/v2/hosts/7/agents/a/config";
  fake_->script("GET", cfg,
                json::array({{{"action", "nolength"}},
                             {{"action", "nolength"}, {"body", " \n"}},
                             {{"action", "chunked"}, {"body", "\t\r\n "}},
                             {{"body", " \n"}},
                             {{"body", R"({"a":"1","b":"2"})"}},
                             {{"body", R"({"a":1})"}},
                             {{"body", "null"}},
                             {{"body", R"({"z":"gz"})"}, {"gzip", true}},
                             {{"body_size", 20 << 20}}}));
  EXPECT_TRUE(client_->Agents.GetConfig(7, "a", m).status.has_value());
  EXPECT_TRUE(m.empty());
  // White space alone is the end of input too, with no length stated (closed, or chunked);
  // with a stated length it is the decoder's "EOF".
  for (const char* what : {"closed", "chunked"}) {
    SCOPED_TRACE(what);
    CallResult blank = client_->Agents.GetConfig(7, "a", m);
    EXPECT_TRUE(blank.status.has_value()) << blank.status.error().text();
    EXPECT_TRUE(m.empty());
  }
  EXPECT_EQ(client_->Agents.GetConfig(7, "a", m).status.error().text(), "EOF");
  EXPECT_TRUE(client_->Agents.GetConfig(7, "a", m).status.has_value());
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(client_->Agents.GetConfig(7, "a", m).status.error().text(),
            "json: cannot unmarshal number into Go value of type string");
  EXPECT_TRUE(client_->Agents.GetConfig(7, "a", m).status.has_value());
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(client_->Agents.GetConfig(7, "a", m).status.has_value());
  EXPECT_EQ(m["z"], "gz");
  EXPECT_EQ(client_->Agents.GetConfig(7, "a", m).status.error().text(),
            "api-client: answer body larger than 16777216 bytes");
}

TEST_F(Api, NeverAnswerTimesOut) {
  fake_->script("POST", "/api/v2/events", json::array({{{"action", "hang"}}}));
  client_->setTimeout(std::chrono::seconds(1));
  Event ev;
  CallResult r = client_->Events.Create(ev);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_NE(r.status.error().text().find(
                "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"),
            std::string::npos)
      << r.status.error().text();
}

TEST_F(Api, DryRunAndNoLog) {
  client_->SetReadOnly(true);
  Event ev;
  CallResult r = client_->Events.Create(ev);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.response->Status, "200 OK");
  EXPECT_EQ(client_->GetStats().requestCount, 0u);
  std::map<std::string, std::string> m;
  EXPECT_TRUE(client_->Agents.GetConfig(7, "a", m).status.has_value());
  EXPECT_EQ(client_->GetStats().requestCount, 1u);
  EXPECT_EQ(fake_->records().size(), 1u);
  client_->SetReadOnly(false);
  client_->Log = nullptr;
  fake_->script("POST", "/api/v2/events", json::array({{{"body", "ok"}}}));
  EXPECT_TRUE(client_->Events.Create(ev).status.has_value());
  EXPECT_TRUE(log_.lines.empty());
  // A NaN score ends the call before anything is sent.
  ev.Score = std::nan("");
  EXPECT_EQ(client_->Events.Create(ev).status.error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(fake_->records().size(), 2u);
}

TEST_F(Api, ManyThreadsOneClient) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        Event ev;
        (void)client_->Events.Create(ev);  // the count is checked below
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  Stats s = client_->GetStats();
  EXPECT_EQ(s.requestCount, 400u);
  json recs = fake_->records();
  ASSERT_EQ(recs.size(), 400u);
  uint64_t sum = 0;
  for (const auto& rec : recs) {
    sum += rec["raw_length"].get<uint64_t>();
  }
  EXPECT_EQ(s.bytesSent, sum);
  Client* other = NewClient("T");
  Event ev;
  ASSERT_TRUE(other->Events.Create(ev).status.has_value());
  Stats all = GetStats();
  EXPECT_GE(all.requestCount, 401u);
  EXPECT_GE(all.bytesSentByPath["events"], sum + other->GetStats().bytesSent);
}

}  // namespace
}  // namespace bm::api_client
