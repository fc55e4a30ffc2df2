#include "xnet/bypass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::xnet {
namespace {

TEST(BypassList, EntriesAndMatches) {
  BypassList b;
  b.AddFromString(
      " *.example.com.,*.,.dot.org, fd00::/8 ,2001:db8::1,\tname\n,bad/cidr,*,10.0.0.0/33,");
  EXPECT_EQ(b.zones, (std::vector<std::string>{".example.com", "."}));
  EXPECT_EQ(b.hosts, (std::vector<std::string>{".dot.org", "name", "*"}));
  EXPECT_EQ(b.networks.size(), 1u);
  EXPECT_EQ(b.ips.size(), 1u);
  struct Case {
    const char* host;
    bool listed;
  };
  const Case cases[] = {
      {"a.b.example.com", true},
      {"example.com", true},
      {"fd12::3", true},
      {"2001:db8::1", true},
      {"2001:db8::2", false},
      {"name", true},
      {".dot.org", true},
      {"a.dot.org", false},
      {"dot.org", false},
      {"*", true},
      {"10.0.0.1", false},
      // The zone "." (from "*.") covers every name ending in '.', and the empty name.
      {"trailing.", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(b.matches(c.host), c.listed);
  }
  EXPECT_FALSE(BypassList{}.matches("x"));
}

}  // namespace
}  // namespace bm::xnet
