#include "xnet/url.h"

#include <gtest/gtest.h>

namespace bm::xnet {
namespace {

TEST(ParseURL, ErrorsAsGoWritesThem) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:3128",
       R"(parse "127.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {"http://h:x", R"(parse "http://h:x": invalid port ":x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"socks5://u:secret@h:x", R"(parse "socks5://u:xxxxx@h:x": invalid port ":x" after host)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://u%zz@h", R"(parse "http://u%zz@h": invalid URL escape "%zz")"},
      {"http://u<@h", R"(parse "http://u<@h": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseURL(c.text);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().text(), c.error);
  }
}

TEST(ParseURL, Parts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* opaque;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* request_uri;
  };
  const Case cases[] = {
      {"garbage", "", "", "", "", "", "garbage", "garbage"},
      {"localhost:3128", "localhost", "3128", "", "", "", "", "3128"},
      {"HTTP://H:8080", "http", "", "H:8080", "H", "8080", "", "/"},
      {"http://h:", "http", "", "h:", "h", "", "", "/"},
      {"https://[::1]:8443/a%20b?x=1", "https", "", "[::1]:8443", "::1", "8443", "/a b",
       "/a%20b?x=1"},
      {"https://api.example.com/api", "https", "", "api.example.com", "api.example.com", "", "/api",
       "/api"},
      {"http://h/p?", "http", "", "h", "h", "", "/p", "/p?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseURL(c.text);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->requestURI(), c.request_uri);
    EXPECT_EQ(u->str(), std::string(c.text) == "HTTP://H:8080" ? "http://H:8080" : c.text);
  }
}

TEST(ParseURL, UserInformationAndRedaction) {
  auto u = parseURL("socks5://us%40er:pa%3Ass@h:1");
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "us@er");
  EXPECT_EQ(u->user->password, "pa:ss");
  EXPECT_EQ(u->redacted(), "socks5://us%40er:xxxxx@h:1");
  EXPECT_EQ(u->str(), "socks5://us%40er:pa%3Ass@h:1");

  auto last_at = parseURL("http://a@b:c@h/");
  ASSERT_TRUE(last_at.has_value());
  EXPECT_EQ(last_at->user->username, "a@b");
  EXPECT_EQ(last_at->user->password, "c");
  EXPECT_EQ(last_at->host, "h");

  auto no_pass = parseURL("http://user@h");
  ASSERT_TRUE(no_pass.has_value());
  EXPECT_FALSE(no_pass->user->has_password);
  EXPECT_EQ(no_pass->redacted(), "http://user@h");
}

TEST(HostPort, SplitAndJoinAsGo) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"h:80", "h", "80", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {":80", "", "80", nullptr},
      {"h", nullptr, nullptr, "address h: missing port in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"h::1080", nullptr, nullptr, "address h::1080: too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = splitHostPort(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(hp.error().text(), c.error);
    } else {
      ASSERT_TRUE(hp.has_value());
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("h", "80"), "h:80");
}

TEST(Environ, FirstEntryWins) {
  Environ env = {"A=1", "AB=2", "A=3", "B="};
  EXPECT_EQ(getenvFrom(env, "A"), "1");
  EXPECT_EQ(getenvFrom(env, "AB"), "2");
  EXPECT_EQ(getenvFrom(env, "B"), "");
  EXPECT_EQ(getenvFrom(env, "C"), "");
}

}  // namespace
}  // namespace bm::xnet
