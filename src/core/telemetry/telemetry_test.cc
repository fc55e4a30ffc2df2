#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace bm::telemetry {
namespace {

TEST(MetricNames, ScrubAndDigestNumbers) {
  struct Case {
    std::string_view in;
    std::string_view scrubbed;
    std::string_view digested;
  };
  const Case cases[] = {
      {"du-derur-uvadu", "du_derur_uvadu", "du-derur-uvadu"},
      {"bm_redis_query", "bm_redis_query", "bm_redis_query"},
      {"--Eth0.1", "eth0_1", "--Eth?.?"},
      {"10.0.0.1:6379", "10_0_0_1_6379", "?.?.?.?:?"},
      {"Hello World!", "hello_world_", "Hello World!"},
      {"_", "", "_"},
      {"SELECT?x", "select?x", "SELECT?x"},
      {"a\xc3\xa9", "a_", "a\xc3\xa9"},
      {"a b ", "a_b_", "a b "},
      {"...", "", "..."},
      {"", "", ""},
      {"a1b22", "a1b22", "a?b?"},
      {"1.5", "1_5", "?.?"},
      {"12345", "12345", "?"},
      {"abc", "abc", "abc"},
      {"\x80Zz", "zz", "\x80Zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.scrubbed);
    EXPECT_EQ(DigestNumbers(c.in), c.digested);
  }
}

}  // namespace
}  // namespace bm::telemetry
