#include "xnet/envproxy.h"

#include <gtest/gtest.h>

namespace bm::xnet {
namespace {

// The proxy chosen for `url` under `env`: its text, "direct", or "error: <text>".
std::string route(const Environ& env, const std::string& url) {
  auto rule = EnvProxyRule::fromEnviron(env);
  auto u = parseURL(url);
  if (!u) {
    return "bad url";
  }
  auto p = rule.proxyFor(*u);
  if (!p) {
    return "error: " + p.error().text();
  }
  return *p ? (*p)->str() : "direct";
}

TEST(EnvProxyRule, AsGoChooses) {
  struct Case {
    Environ env;
    const char* url;
    const char* want;
  };
  const Environ hp = {"HTTPS_PROXY=127.0.0.1:3128"};
  const char* p3128 = "http://127.0.0.1:3128";
  const Case cases[] = {
      {hp, "https://api.example.com/x", p3128},
      {hp, "https://10.1.2.3/", p3128},
      {hp, "https://169.254.169.254/", p3128},
      {hp, "https://localhost./", p3128},
      {hp, "https://127.1/", p3128},
      {hp, "https://localhost/", "direct"},
      {hp, "https://127.0.0.1:8443/", "direct"},
      {hp, "https://127.0.0.2/", "direct"},
      {hp, "https://[::1]/", "direct"},
      {hp, "http://api.example.com/", "direct"},
      {{"https_proxy=http://lower:1", "HTTPS_PROXY=http://upper:1"},
       "https://a/",
       "http://upper:1"},
      {{"https_proxy=http://lower:1", "HTTPS_PROXY="}, "https://a/", "http://lower:1"},
      {{"HTTP_PROXY=http://hp:1"}, "http://a/", "http://hp:1"},
      {{"HTTP_PROXY=http://hp:1"}, "https://a/", "direct"},
      {{"HTTP_PROXY=http://hp:1", "REQUEST_METHOD=GET"},
       "http://a/",
       "error: refusing to use HTTP_PROXY value in CGI environment; see "
       "golang.org/s/cgihttpproxy"},
      {{"HTTP_PROXY=http://hp:1", "REQUEST_METHOD=GET"}, "https://a/", "direct"},
      {{"ALL_PROXY=http://ap:1"}, "https://a/", "direct"},
      {{"ALL_PROXY=http://ap:1"}, "http://a/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=foo.com"}, "https://foo.com/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=foo.com"}, "https://bar.foo.com/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=foo.com"}, "https://FOO.com/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=foo.com"}, "https://foo.com:8443/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=.foo.com"}, "https://bar.foo.com/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=.foo.com"}, "https://foo.com/", "http://p:1"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=*.foo.com"}, "https://bar.foo.com/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=*.foo.com"}, "https://foo.com/", "http://p:1"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=foo.com:8443, 10.0.0.0/8"},
       "https://foo.com:8443/",
       "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=foo.com:8443, 10.0.0.0/8"},
       "https://10.1.2.3/",
       "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=foo.com:8443, 10.0.0.0/8"},
       "https://foo.com/",
       "http://p:1"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=*"}, "https://anything/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=FOO.COM"}, "https://foo.com/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "no_proxy=foo.com"}, "https://foo.com/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=10.1.2.3"}, "https://10.1.2.3/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=10.1.2.3:443"}, "https://10.1.2.3/", "direct"},
      {{"HTTPS_PROXY=http://p:1", "NO_PROXY=10.1.2.3:80"}, "https://10.1.2.3/", "http://p:1"},
      {{"HTTPS_PROXY=socks5://s:1080"}, "https://a/", "socks5://s:1080"},
      {{"HTTPS_PROXY=socks5h://s:1080"}, "https://a/", "http://socks5h://s:1080"},
      {{"HTTPS_PROXY=ftp://f:21"}, "https://a/", "http://ftp://f:21"},
      {{"HTTPS_PROXY=https://p"}, "https://a/", "https://p"},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& e : c.env) {
      env += e + " ";
    }
    SCOPED_TRACE(env + c.url);
    EXPECT_EQ(route(c.env, c.url), c.want);
  }
}

TEST(EnvProxyRule, BogusValueReadAsHttpHost) {
  // "socks5h://s:1080" is not a usable scheme: Go reads it as http:// + the value, host "socks5h:".
  auto rule = EnvProxyRule::fromEnviron({"HTTPS_PROXY=socks5h://s:1080"});
  auto p = rule.proxyFor(*parseURL("https://a/"));
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->scheme, "http");
  EXPECT_EQ((*p)->host, "socks5h:");
}

TEST(CIDR, ParseAndContain) {
  auto n = parseCIDR("10.0.0.0/8");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(cidrContains(n->first, n->second, *parseIP("10.255.0.1")));
  EXPECT_TRUE(cidrContains(n->first, n->second, *parseIP("::ffff:10.1.1.1")));
  EXPECT_FALSE(cidrContains(n->first, n->second, *parseIP("11.0.0.1")));
  auto v6 = parseCIDR("fd00::/8");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(cidrContains(v6->first, v6->second, *parseIP("fd12::1")));
  EXPECT_FALSE(cidrContains(v6->first, v6->second, *parseIP("10.0.0.1")));
  EXPECT_FALSE(parseCIDR("10.0.0.0/33").has_value());
  EXPECT_FALSE(parseCIDR("10.0.0.0/").has_value());
  EXPECT_FALSE(parseCIDR("10.0.0/8").has_value());
  EXPECT_TRUE(ipEqual(*parseIP("10.0.0.1"), *parseIP("::ffff:10.0.0.1")));
}

}  // namespace
}  // namespace bm::xnet
