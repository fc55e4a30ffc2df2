#include "config/jsonfile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text/quote.h"
#include "testing/test_kit.h"

namespace bm::config {
namespace {

std::string readTestdata(const std::string& name) {
  return bm::testkit::slurp(std::string(BM_CONFIG_TESTDATA) + "/" + name);
}

// Go's json.Unmarshal into a map and %v of every member, from testdata/golden_gen.go; failures
// are compared as failures only, since the decoder's texts are our own.
TEST(DecodeConfigObject, MatchesGoValueTexts) {
  auto docs = nlohmann::json::parse(readTestdata("json_cases.json"));
  std::string got;
  for (const auto& d : docs) {
    std::string doc = d.get<std::string>();
    got += "doc " + text::Quote(doc) + "\n";
    auto members = decodeConfigObject(doc);
    if (!members) {
      got += "error\n\n";
      continue;
    }
    auto sorted = *members;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [k, v] : sorted) {
      got += "  " + k + "=" + text::Quote(v) + "\n";
    }
    got += "\n";
  }
  EXPECT_EQ(got, readTestdata("json_cases.golden"));
}

TEST(DecodeConfigObject, ErrorTexts) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"true", "json: cannot unmarshal bool into Go value of type map[string]interface {}"},
      {std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 20));
    auto r = decodeConfigObject(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto syntax = decodeConfigObject("{} x");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().text().find("syntax error"), std::string::npos) << syntax.error().text();
}

TEST(DecodeConfigObject, ReplacesInvalidUtf8AndKeepsDeepValidNesting) {
  auto r = decodeConfigObject("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].second, "x\xef\xbf\xbd");

  std::string deep = "{\"a\":" + std::string(9000, '[') + std::string(9000, ']') + "}";
  auto d = decodeConfigObject(deep);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)[0].second.size(), 18000u);
}

}  // namespace
}  // namespace bm::config
