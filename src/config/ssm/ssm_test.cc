// The parameter-store client's pure parts: the signer against botocore's vectors, the shared-file
// parser, the answer decoders and the explicit settings.
#include "config/ssm/ssm.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "config/ssm/answer.h"
#include "config/ssm/shared_file.h"
#include "config/ssm/sigv4.h"
#include "testing/test_kit.h"

namespace bm::config::ssm {
namespace {

TEST(SsmSigV4, MatchesBotocoreVectors) {
  std::ifstream in(std::string(BM_SSM_TESTDATA) + "/sigv4_vectors.json");
  ASSERT_TRUE(in) << "missing sigv4_vectors.json";
  auto vectors = nlohmann::json::parse(in);
  ASSERT_GE(vectors.size(), 8u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["name"].get<std::string>());
    Credentials c{v["access_key_id"], v["secret_access_key"], v["session_token"]};
    std::vector<SignedHeader> headers;
    for (const auto& h : v["headers"]) {
      headers.push_back({h[0], h[1]});
    }
    EXPECT_EQ(
        authorizationV4(c, v["region"].get<std::string>(), "ssm", v["amzdate"].get<std::string>(),
                        headers, v["body"].get<std::string>()),
        v["authorization"].get<std::string>());
  }
}

TEST(SsmSigV4, DatesAndDigests) {
  EXPECT_EQ(amzDate(Time::fromUnix(1798761599, 999999999)), "20261231T235959Z");
  EXPECT_EQ(amzDate(Time::fromUnix(1798761600, 0)), "20270101T000000Z");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Header names in any case and blanks around and inside values sign as the service reads them.
  Credentials c{"AKID", "secret", ""};
  std::vector<SignedHeader> a = {{"Host", "h"}, {"X-Amz-Date", "20260101T000000Z"}};
  std::vector<SignedHeader> b = {{"x-amz-date", " 20260101T000000Z "}, {"HOST", "h"}};
  EXPECT_EQ(authorizationV4(c, "r", "ssm", "20260101T000000Z", a, "x"),
            authorizationV4(c, "r", "ssm", "20260101T000000Z", b, "x"));
}

TEST(SsmSharedFile, Parses) {
  auto f = parseSharedFile(
      "# comment\n"
      "[default]\n"
      "aws_access_key_id = AKID1\n"
      "AWS_Secret_Access_Key=  s e c  \n"
      "; another comment\n"
      "s3 =\n"
      "  max_concurrent_requests = 20\n"
      "[profile other]\r\n"
      "region: eu-west-1\r\n"
      "[ spaced ]\n"
      "x=1\n"
      "[broken\n"
      "lost = 1\n"
      "not a key line\n"
      "[default]\n"
      "region = us-east-2\n");
  EXPECT_EQ(f["default"]["aws_access_key_id"], "AKID1");
  EXPECT_EQ(f["default"]["aws_secret_access_key"], "s e c");
  EXPECT_EQ(f["default"]["s3"], "");
  EXPECT_EQ(f["default"].count("max_concurrent_requests"), 0u);
  EXPECT_EQ(f["default"]["region"], "us-east-2");
  EXPECT_EQ(f["profile other"]["region"], "eu-west-1");
  EXPECT_EQ(f["spaced"]["x"], "1");
  EXPECT_EQ(f.count("broken"), 0u);
  for (const auto& [name, section] : f) {
    EXPECT_EQ(section.count("lost"), 0u) << name;
  }
}

TEST(SsmAnswer, Pages) {
  auto p = decodePage(
      R"({"Parameters":[{"Name":"/bm/a","Value":"1","Type":"SecureString","Version":3},)"
      R"({"Name":"/bm/b","Value":"caf\u00e9"},null],"NextToken":"t1","Other":{"x":[1]}})");
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->Parameters.size(), 2u);
  EXPECT_EQ(p->Parameters[0].Name, "/bm/a");
  EXPECT_EQ(p->Parameters[1].Value, "caf\xc3\xa9");
  EXPECT_EQ(p->NextToken, "t1");

  auto bad_utf8 = decodePage("{\"Parameters\":[{\"Name\":\"/bm/\xff\",\"Value\":\"v\"}]}");
  ASSERT_TRUE(bad_utf8) << bad_utf8.error().text();
  EXPECT_EQ(bad_utf8->Parameters[0].Name, "/bm/\xef\xbf\xbd");

  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"Parameters":[{"Name":"/bm/a","Value":"secretvalue)", "unexpected end of JSON input"},
      {"not json secretvalue", "invalid JSON: syntax error at byte"},
      {R"({"Parameters":{"Name":"x"}})", "json: cannot unmarshal object into Parameters of type"},
      {R"({"Parameters":[{"Name":1}]})", "cannot unmarshal number into Parameters[0].Name"},
      {R"({"Parameters":[{"Value":true}]})", "cannot unmarshal bool into Parameters[0].Value"},
      {R"({"NextToken":["x"]})", "cannot unmarshal array into NextToken"},
      {R"(["secretvalue"])", "cannot unmarshal array into GetParametersByPathOutput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decodePage(c.body);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("secretvalue"), std::string::npos) << r.error().text();
  }
}

TEST(SsmAnswer, ServiceErrors) {
  struct Case {
    const char* body;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"__type":"com.amazon.coral.service#AccessDeniedException","Message":"no"})",
       "AccessDeniedException", "no"},
      {R"({"__type":"ThrottlingException","message":"Rate exceeded","Message":"x"})",
       "ThrottlingException", "Rate exceeded"},
      {R"({"__type":7,"message":"m"})", "", "m"},
      {"<html>", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto e = decodeServiceError(c.body);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(SsmAnswer, MetadataCredentials) {
  auto c = decodeImdsCredentials(
      R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"ASIA1","SecretAccessKey":"sk",)"
      R"("Token":"tok","Expiration":"2026-12-17T09:00:00Z"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->access_key_id, "ASIA1");
  EXPECT_EQ(c->secret_access_key, "sk");
  EXPECT_EQ(c->session_token, "tok");
  for (const char* body :
       {R"({"Code":"Failure","AccessKeyId":"A","SecretAccessKey":"sk"})", R"({"AccessKeyId":"A"})",
        R"({"AccessKeyId":"A","SecretAccessKey":1})", "sk", "[]"}) {
    SCOPED_TRACE(body);
    auto r = decodeImdsCredentials(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().find("sk"), std::string::npos) << r.error().text();
  }
}

TEST(SsmSettings, ExplicitSettingsAtCreation) {
  testkit::TempDir dir("bm_ssm_settings");
  std::string ca =
      dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n");
  std::string not_pem = dir.write("x.pem", "hello");

  auto ok = readSettings({"AWS_ENDPOINT_URL=http://127.0.0.1:1/",
                          "AWS_ENDPOINT_URL_SSM=https://ssm.example:8443/x", "AWS_CA_BUNDLE=" + ca,
                          "AWS_EC2_METADATA_DISABLED=TRUE"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->endpoint->host, "ssm.example:8443");
  EXPECT_TRUE(ok->ca_bundle_pem.has_value());
  EXPECT_FALSE(ok->metadata_endpoint.has_value());

  auto defaults = readSettings({});
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->endpoint.has_value());
  EXPECT_EQ(defaults->metadata_endpoint->host, "169.254.169.254");

  struct Case {
    std::string env;
    std::string error;
  } cases[] = {
      {"AWS_ENDPOINT_URL_SSM=ftp://x/",
       "invalid AWS_ENDPOINT_URL_SSM: \"ftp://x/\" is not an http"},
      {"AWS_ENDPOINT_URL=127.0.0.1:8443", "invalid AWS_ENDPOINT_URL: "},
      {"AWS_ENDPOINT_URL=https://u:pw@[::1/", "invalid AWS_ENDPOINT_URL: parse"},
      {"AWS_CA_BUNDLE=" + dir.file("missing.pem"),
       "AWS_CA_BUNDLE: open " + dir.file("missing.pem") + ": no such file or directory"},
      {"AWS_CA_BUNDLE=" + not_pem, "AWS_CA_BUNDLE: no certificate in"},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT=/x", "invalid AWS_EC2_METADATA_SERVICE_ENDPOINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    auto r = Client::make(Options{{c.env}, nullptr, nullptr, nullptr});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("failed to create ssm client: " + c.error, 0), 0u)
        << r.error().text();
    EXPECT_EQ(r.error().text().find("pw"), std::string::npos) << r.error().text();
  }
}

TEST(SsmSettings, RegionsAndEndpoints) {
  EXPECT_EQ(regionalEndpoint("us-east-1"), "https://ssm.us-east-1.amazonaws.com/");
  EXPECT_EQ(regionalEndpoint("cn-north-1"), "https://ssm.cn-north-1.amazonaws.com.cn/");
  for (const char* r : {"us-east-1", "a", "eu-central-2", "us-gov-west-1"}) {
    EXPECT_TRUE(validRegion(r)) << r;
  }
  for (const char* r : {"", "eu-west-1.evil.com/x", "US-EAST-1", "a@b", "x/y", "r_1", "a b",
                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_FALSE(validRegion(r)) << r;
  }
}

}  // namespace
}  // namespace bm::config::ssm
