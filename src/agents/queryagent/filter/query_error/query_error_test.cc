#include "agents/queryagent/filter/query_error/query_error.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/fake_event.h"
#include "core/ident/ident.h"

namespace bm::queryagent::filter::query_error {
namespace {

TEST(ErrorFilter, Cases) {
  const uint64_t malformed = ident::IDFromString("malformed query");
  struct Case {
    const char* name;
    std::string error;
    uint32_t warnings;
    uint64_t id;
    std::string text;
    Result want;
  } cases[] = {
      {"plain", "", 0, 0x1234, "get k", Result()},
      {"error", "ERR wrong type", 0, 0x1234, "get k", kSample | kImportant},
      {"warnings", "", 2, 0x1234, "get k", kSample | kImportant},
      {"malformed with text", "", 0, malformed, "\x01\x02", kSample | kImportant},
      {"malformed without text", "", 0, malformed, "", kDrop},
      {"malformed with an error", "bad", 0, malformed, "", kSample | kImportant},
  };
  ErrorFilter f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEvent e;
    e.error = c.error;
    e.warnings = c.warnings;
    e.query_id = c.id;
    e.text = c.text;
    EXPECT_EQ(f.Check(bm::Time::fromUnix(1700000040, 0), e, Result()).String(), c.want.String());
  }
}

}  // namespace
}  // namespace bm::queryagent::filter::query_error
