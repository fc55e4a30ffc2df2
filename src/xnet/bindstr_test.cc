#include "xnet/bindstr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::xnet {
namespace {

TEST(GetIPTest, BracketsAndMappedAddresses) {
  struct Case {
    std::string_view text;
    std::string want;  // GetIPStr
    size_t size;
  };
  for (const Case& c :
       {Case{"10.0.0.5", "10.0.0.5", 4}, Case{"[10.0.0.5]", "10.0.0.5", 4}, Case{"::1", "::1", 16},
        Case{"[::1]", "::1", 16}, Case{"[::ffff:10.0.0.5]", "10.0.0.5", 4},
        Case{"::FFFF:10.0.0.5", "10.0.0.5", 4}, Case{"[::1", "", 0}, Case{"::1]", "", 0},
        Case{"[]", "", 0}, Case{"[", "", 0}, Case{"", "", 0}, Case{"[fe80::1%eth0]", "", 0},
        Case{"010.0.0.5", "", 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetIPStr(c.text), c.want);
    std::optional<IP> ip = GetIP(c.text);
    EXPECT_EQ(ip ? ip->size() : 0, c.size);
  }
}

TEST(GetBindStrTest, CanonicalItems) {
  struct Case {
    std::string_view item;
    std::string want;
  };
  for (const Case& c : {
           Case{"10.0.0.5:6379", "10.0.0.5:6379"},
           Case{"10.0.0.5:06379", "10.0.0.5:6379"},
           Case{"1.2.3.4:0", "1.2.3.4:0"},
           Case{"1.2.3.4:65535", "1.2.3.4:65535"},
           Case{"1.2.3.4:65536", ""},
           Case{"10.0.0.5", ""},
           Case{"10.0.0.5:", ""},
           Case{"10.0.0.5:x", ""},
           Case{"0.0.0.0:6379", "0.0.0.0:6379"},
           Case{"0:6379", "[::]:6379"},
           Case{"0:1", "[::]:1"},  // the three-character short form
           Case{"0:", ""},
           Case{"1:6379", ""},
           Case{"::1:6379", "[::1]:6379"},
           Case{"[::1]:6379", "[::1]:6379"},
           Case{"[0:0:0:0:0:0:0:1]:6379", "[::1]:6379"},
           Case{"[::ffff:10.0.0.5]:80", "10.0.0.5:80"},
           Case{"::ffff:10.0.0.5:80", "10.0.0.5:80"},
           Case{"[10.0.0.5]:80", "10.0.0.5:80"},
           Case{"[2001:DB8::1]:80", "[2001:db8::1]:80"},
           Case{"[::1]:", ""},
           Case{"[::1]6379", ""},
           Case{"[::1]:80]:81", ""},
           Case{"[:]:80", ""},
           Case{"[::1:6379", ""},
           Case{"::1", ""},  // the port "1" after ":", which is no address
           Case{":::1", "[::]:1"},
           Case{"localhost:6379", ""},
           Case{"010.0.0.5:6379", ""},
           Case{"1.2.3.4:80 ", ""},
           Case{" 1.2.3.4:80", ""},
           Case{"ab", ""},
       }) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(GetBindStr(c.item), c.want);
  }
}

TEST(SplitHostAndPortTest, RefusesWhatCannotBeAHostName) {
  struct Case {
    std::string_view item;
    std::string host;
    uint16_t port;
  };
  for (const Case& c :
       {Case{"localhost:6379", "localhost", 6379}, Case{"[localhost]:80", "localhost", 80},
        Case{"redis.example:007", "redis.example", 7}, Case{"[::1]:80", "::1", 80},
        Case{"a:b:80", "a:b", 80}, Case{"localhost", "", 0}, Case{":6379", "", 0},
        Case{"localhost:", "", 0}, Case{"local host:80", "", 0}, Case{"a,b:80", "", 0},
        Case{"a@b:80", "", 0}, Case{"a!b:80", "", 0}, Case{"[]:80", "", 0}, Case{"[[a]]:80", "", 0},
        Case{"a]b:80", "", 0}, Case{"localhost:65536", "", 0}, Case{"localhost:-1", "", 0}}) {
    SCOPED_TRACE(c.item);
    BindHostPort hp = SplitHostAndPort(c.item);
    EXPECT_EQ(hp.host, c.host);
    if (!c.host.empty()) {
      EXPECT_EQ(hp.port, c.port);
    }
  }
}

TEST(GetOrResolveBindStrTest, KeepsTheResolverOrder) {
  std::vector<std::string> asked;
  HostResolver fake = [&](const std::string& host) -> Result<std::vector<IP>> {
    asked.push_back(host);
    if (host == "both") {
      return std::vector<IP>{*parseIP("::1"), IP::v4(127, 0, 0, 1), *parseIP("::ffff:10.0.0.5"),
                             IP()};
    }
    return Err("lookup " + host + ": no such host");
  };
  EXPECT_EQ(GetOrResolveBindStr("both:6379", fake),
            (std::vector<std::string>{"[::1]:6379", "127.0.0.1:6379", "10.0.0.5:6379"}));
  EXPECT_EQ(GetOrResolveBindStr("[both]:1", fake).size(), 3u);
  EXPECT_TRUE(GetOrResolveBindStr("nowhere:6379", fake).empty());
  // Literal items and items that cannot be host names never reach the resolver.
  asked.clear();
  EXPECT_EQ(GetOrResolveBindStr("0:6379", fake), std::vector<std::string>{"[::]:6379"});
  EXPECT_TRUE(GetOrResolveBindStr("both, x:1", fake).empty());
  EXPECT_TRUE(GetOrResolveBindStr("both", fake).empty());
  EXPECT_TRUE(asked.empty());
}

TEST(GetOrResolveBindStrTest, SystemResolverReadsTheHostsFile) {
  Result<std::vector<IP>> addrs = resolveHost("localhost");
  ASSERT_TRUE(addrs.has_value()) << addrs.error().text();
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), IP::v4(127, 0, 0, 1)), addrs->end());
  std::vector<std::string> items = GetOrResolveBindStr("localhost:6379");
  EXPECT_NE(std::find(items.begin(), items.end(), "127.0.0.1:6379"), items.end());
  EXPECT_FALSE(resolveHost("no-such-host.invalid").has_value());
  EXPECT_FALSE(resolveHost(std::string("local\0host", 10)).has_value());
}

}  // namespace
}  // namespace bm::xnet
