#include "agents/queryagent/filter/eligible/eligible.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/fake_event.h"

namespace bm::queryagent::filter::eligible {
namespace {

TEST(EligibleFilter, Cases) {
  struct Case {
    const char* name;
    std::string action;
    bool cursor;
    std::string text;
    std::vector<proto::query::Tag> tags;
    Result in, want;
  } cases[] = {
      {"query", "query", false, "get k", {}, Result(), Result()},
      {"execute", "execute", false, "get k", {}, Result(), Result()},
      {"other action", "prepare", false, "get k", {}, Result(), kDrop},
      {"empty action", "", false, "get k", {}, Result(), kDrop},
      {"case matters", "Query", false, "get k", {}, Result(), kDrop},
      {"cursor", "query", true, "get k", {}, Result(), kDrop},
      {"empty text", "query", false, "", {}, Result(), kUnimportantMarker},
      {"keeps bits", "query", false, "", {}, kSample, kSample | kUnimportantMarker},
      {"explain tag", "query", false, "get k", {{"bmopts", "sampleexplain"}}, Result(), kDrop},
      {"other tags",
       "query",
       false,
       "get k",
       {{"bmopts", "x"}, {"app", "sampleexplain"}},
       Result(),
       Result()},
      {"explain tag, empty text",
       "execute",
       false,
       "",
       {{"a", "b"}, {"bmopts", "sampleexplain"}},
       Result(),
       kUnimportantMarker | kDrop},
  };
  EligibleFilter f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEvent e;
    e.action = c.action;
    e.cursor_op = c.cursor;
    e.text = c.text;
    e.tags = c.tags;
    EXPECT_EQ(f.Check(bm::Time::fromUnix(1700000040, 0), e, c.in).String(), c.want.String());
  }
}

}  // namespace
}  // namespace bm::queryagent::filter::eligible
