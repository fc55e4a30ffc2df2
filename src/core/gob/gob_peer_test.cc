// The codec against Go's own encoding/gob, run as the test peer (bin/gobpeer, built by the
// gobpeer_build fixture): the same values give the same bytes, and each side reads what the other
// wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gob/gob_testdata.h"
#include "core/gob/records.h"
#include "testing/test_kit.h"

namespace bm::gob {
namespace {

using common::ExplainError;
using common::MetricAgentData;
using common::QuerySample;
using Json = nlohmann::ordered_json;
using testdata::firstSample;
using testdata::hex;
using testdata::str;

const std::string kPeer = BM_GOBPEER;

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Json toJson(const QuerySample& s) {
  Json j = {{"Query", s.Query},
            {"Database", s.Database},
            {"User", s.User},
            {"Origin", s.Origin},
            {"ApplicationName", s.ApplicationName},
            {"Host", s.Host},
            {"Ts", s.Ts},
            {"Latency", s.Latency},
            {"Text", hex(s.Text)},
            {"Truncated", s.Truncated},
            {"SampleError", s.SampleError},
            {"SampleWarnings", s.SampleWarnings},
            {"Plan", nullptr},
            {"FailedRules", Json::array()},
            {"ExplainError", nullptr},
            {"ConnectionId", s.ConnectionId},
            {"Internal", Json::object()},
            {"TextEmptyReason", s.TextEmptyReason}};
  if (s.Plan) {
    j["Plan"] = *s.Plan;
  }
  for (const auto& r : s.FailedRules) {
    j["FailedRules"].push_back({{"Id", r.Id}, {"Message", r.Message}});
  }
  if (s.ExplainError) {
    j["ExplainError"] = {{"Code", s.ExplainError->Code},
                         {"CodeStr", s.ExplainError->CodeStr},
                         {"Message", s.ExplainError->Message}};
  }
  for (const auto& [k, v] : s.Internal) {
    j["Internal"][k] = hex(v);
  }
  return j;
}

QuerySample fromJson(const Json& j) {
  QuerySample s;
  s.Query = j.at("Query").get<uint64_t>();
  s.Database = j.at("Database").get<std::string>();
  s.User = j.at("User").get<std::string>();
  s.Origin = j.at("Origin").get<std::string>();
  s.ApplicationName = j.at("ApplicationName").get<std::string>();
  s.Host = j.at("Host").get<uint64_t>();
  s.Ts = j.at("Ts").get<uint32_t>();
  s.Latency = j.at("Latency").get<double>();
  s.Text = unhex(j.at("Text").get<std::string>());
  s.Truncated = j.at("Truncated").get<bool>();
  s.SampleError = j.at("SampleError").get<std::string>();
  s.SampleWarnings = j.at("SampleWarnings").get<uint32_t>();
  if (!j.at("Plan").is_null()) {
    s.Plan = j.at("Plan").get<std::string>();
  }
  if (j.at("FailedRules").is_array()) {
    for (const auto& r : j.at("FailedRules")) {
      s.FailedRules.push_back({r.at("Id").get<std::string>(), r.at("Message").get<std::string>()});
    }
  }
  if (!j.at("ExplainError").is_null()) {
    const Json& e = j.at("ExplainError");
    s.ExplainError = ExplainError{e.at("Code").get<int64_t>(), e.at("CodeStr").get<std::string>(),
                                  e.at("Message").get<std::string>()};
  }
  if (j.at("Internal").is_object()) {
    for (const auto& [k, v] : j.at("Internal").items()) {
      s.Internal[k] = unhex(v.get<std::string>());
    }
  }
  s.ConnectionId = j.at("ConnectionId").get<std::string>();
  s.TextEmptyReason = j.at("TextEmptyReason").get<std::string>();
  return s;
}

std::vector<Json> jsonLines(const std::string& text) {
  std::vector<Json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (end > start) {
      out.push_back(Json::parse(text.substr(start, end - start)));
    }
    start = end + 1;
  }
  return out;
}

// Runs the peer in `mode` with `input` on its standard input; its standard output.
std::string peer(const testkit::TempDir& dir, const std::string& mode, const std::string& input) {
  std::string in = dir.write("in", input);
  std::string out = dir.file("out");
  testkit::CommandResult r =
      testkit::runCommand(kPeer + " " + mode + " < " + in + " > " + out + " 2> " + dir.file("err"));
  EXPECT_EQ(r.exit_code, 0) << mode << ": " << testkit::slurp(dir.file("err"));
  return testkit::slurp(out);
}

// Texts that stay valid UTF-8 (JSON carries them), with a few multi-byte runes.
std::string randomText(std::mt19937_64& rng, size_t max) {
  static const std::vector<std::string> pieces = {"a",  "Z", "0",  " ",  ":", "\"",
                                                  "\\", "é", "日", "\t", "~", "ü"};
  std::string s;
  size_t n = rng() % (max + 1);
  for (size_t i = 0; i < n; ++i) {
    s += pieces[rng() % pieces.size()];
  }
  return s;
}

std::string randomBytes(std::mt19937_64& rng, size_t max) {
  std::string s(rng() % (max + 1), '\0');
  for (char& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

// Each field present about half the time, with values across the encodings' ranges.
QuerySample randomSample(std::mt19937_64& rng) {
  auto some = [&] { return rng() % 2 == 0; };
  auto wide = [&]() -> uint64_t { return rng() >> (rng() % 64); };
  QuerySample s;
  if (some())
    s.Query = wide();
  if (some())
    s.Database = randomText(rng, 8);
  if (some())
    s.User = randomText(rng, 8);
  if (some())
    s.Origin = randomText(rng, 21);
  if (some())
    s.ApplicationName = randomText(rng, 8);
  if (some())
    s.Host = wide();
  if (some())
    s.Ts = static_cast<uint32_t>(wide());
  if (some())
    s.Latency = std::ldexp(static_cast<double>(rng() % 1000000), -(int)(rng() % 40));
  if (some())
    s.Text = randomBytes(rng, 300);
  if (some())
    s.Truncated = true;
  if (some())
    s.SampleError = randomText(rng, 12);
  if (some())
    s.SampleWarnings = static_cast<uint32_t>(wide());
  if (some())
    s.Plan = randomText(rng, 10);
  if (some()) {
    size_t n = rng() % 4;
    for (size_t i = 0; i < n; ++i) {
      s.FailedRules.push_back({randomText(rng, 4), randomText(rng, 6)});
    }
  }
  if (some()) {
    s.ExplainError = ExplainError{static_cast<int64_t>(wide()) * (some() ? -1 : 1),
                                  randomText(rng, 4), randomText(rng, 6)};
  }
  if (some())
    s.ConnectionId = randomText(rng, 10);
  if (some())
    s.Internal[randomText(rng, 5)] = randomBytes(rng, 6);  // Go orders more at random
  if (some())
    s.TextEmptyReason = "sampling-disabled";
  return s;
}

TEST(GobAgainstGo, GoldenSampleBothWays) {
  testkit::TempDir dir("gob_peer");
  QuerySample s = firstSample();
  QuerySampleEncoder enc;
  std::string ours = str(enc.encode(s));
  ours += str(enc.encode(s));
  std::string input = toJson(s).dump() + "\n" + toJson(s).dump() + "\n";
  EXPECT_EQ(hex(peer(dir, "encode", input)), hex(ours));
  std::vector<Json> back = jsonLines(peer(dir, "decode", ours));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(fromJson(back[1]), s);
}

TEST(GobAgainstGo, RandomSamplesMatchGoByteForByte) {
  testkit::TempDir dir("gob_peer");
  std::mt19937_64 rng(20261217);
  std::vector<QuerySample> samples;
  std::string input;
  QuerySampleEncoder enc;
  std::string ours;
  for (int i = 0; i < 300; ++i) {
    samples.push_back(randomSample(rng));
    input += toJson(samples.back()).dump() + "\n";
    ours += str(enc.encode(samples.back()));
  }
  std::string theirs = peer(dir, "encode", input);
  ASSERT_EQ(theirs.size(), ours.size());
  EXPECT_TRUE(theirs == ours);
  std::vector<Json> back = jsonLines(peer(dir, "decode", ours));
  ASSERT_EQ(back.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fromJson(back[i]), samples[i]);
  }
  // And our decoder reads Go's stream.
  SpanSource src(theirs);
  QuerySampleDecoder dec(src);
  for (size_t i = 0; i < samples.size(); ++i) {
    QuerySample got;
    Status st = dec.decode(got);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(got, samples[i]) << i;
  }
}

TEST(GobAgainstGo, GoMadeServerVariablesOfEveryShape) {
  testkit::TempDir dir("gob_peer");
  std::vector<MetricAgentData> records = {
      {1, "maxclients", "10000"}, {0, "x", ""}, {255, "", "v"}, {7, "é", "日本"}};
  std::string input;
  for (const auto& r : records) {
    input += Json{{"Type", r.Type}, {"Name", r.Name}, {"Value", r.Value}}.dump() + "\n";
  }
  for (std::string shape : {"plain", "extra", "reordered", "nameonly"}) {
    SCOPED_TRACE(shape);
    std::string stream = peer(dir, "encode-data " + shape, input);
    ASSERT_FALSE(stream.empty());
    SpanSource src(stream);
    MetricAgentDataDecoder dec(src);
    for (const auto& want : records) {
      MetricAgentData got;
      Status st = dec.decode(got);
      ASSERT_TRUE(st) << st.error().text();
      if (shape == "nameonly") {
        EXPECT_EQ(got, (MetricAgentData{0, want.Name, ""}));
      } else {
        EXPECT_EQ(got, want);
      }
    }
    MetricAgentData end;
    Status st = dec.decode(end);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "EOF");
  }
  // Go reads what we write.
  MetricAgentDataEncoder enc;
  std::string ours;
  for (const auto& r : records) {
    ours += str(enc.encode(r));
  }
  std::vector<Json> back = jsonLines(peer(dir, "decode-data", ours));
  ASSERT_EQ(back.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(back[i].at("Type").get<int>(), records[i].Type);
    EXPECT_EQ(back[i].at("Name").get<std::string>(), records[i].Name);
    EXPECT_EQ(back[i].at("Value").get<std::string>(), records[i].Value);
  }
}

}  // namespace
}  // namespace bm::gob
