#include "xnet/http/netsetup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/panic.h"
#include "testing/net_kit.h"
#include "xnet/proxy/proxy.h"

namespace bm::xnet {
namespace {

using nlohmann::json;
using testkit::HttpFake;
using testkit::ProxyProcess;
using testkit::TempDir;
using testkit::TestPki;

http::TransportSettings quick() {
  http::TransportSettings s;
  s.dial_timeout = std::chrono::seconds(1);
  s.tls_handshake_timeout = std::chrono::seconds(1);
  s.response_header_timeout = std::chrono::seconds(1);
  return s;
}

// Where a request URL goes under a proxy text and environment: "direct", the proxy's URL,
// "socks5 <addr>" (every connection through a SOCKS5 dialer), "perhost" or the error.
std::string route(const std::string& proxy_text, const Environ& env, const std::string& url) {
  auto s = netSetupTransportSettings(proxy_text, false, false, env, quick());
  if (!s) {
    return "error: " + s.error().text();
  }
  if (s->dialer) {
    if (auto* socks = dynamic_cast<const proxy::socks5*>(s->dialer.get())) {
      return "socks5 " + socks->addr;
    }
    if (dynamic_cast<const proxy::PerHost*>(s->dialer.get()) != nullptr) {
      return "perhost";
    }
    return "other dialer";
  }
  if (!s->proxy) {
    return "direct";
  }
  auto p = s->proxy(*parseURL(url));
  if (!p) {
    return "error: " + p.error().text();
  }
  return *p ? (*p)->str() : "direct";
}

TEST(NetSetup, Routes) {
  struct Case {
    const char* proxy_text;
    Environ env;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"", {"HTTPS_PROXY=http://p:1"}, "https://api.example/", "direct"},
      {"http://127.0.0.1:3128", {}, "https://api.example/", "http://127.0.0.1:3128"},
      {"HTTP://127.0.0.1:3128", {}, "https://api.example/", "http://127.0.0.1:3128"},
      {"https://pr:8443", {}, "https://api.example/", "https://pr:8443"},
      {"http://127.0.0.1:3128", {}, "https://169.254.169.254/x", "direct"},
      {"socks5://s", {}, "https://api.example/", "socks5 s:1080"},
      {"socks://u:p@s:9", {}, "https://api.example/", "socks5 s:9"},
      {"auto", {"SOCKS_SERVER=127.0.0.1:1080"}, "https://api.example/", "socks5 127.0.0.1:1080"},
      {"auto", {"ALL_PROXY=socks5://a:2"}, "https://api.example/", "socks5 a:2"},
      {"auto", {"all_proxy=socks5://l:3"}, "https://api.example/", "socks5 l:3"},
      {"auto", {"SOCKS_SERVER=s:1", "NO_PROXY=10.0.0.0/8"}, "https://api.example/", "perhost"},
      {"auto", {"ALL_PROXY=http://x"}, "https://api.example/", "direct"},
      {"auto", {"HTTPS_PROXY=127.0.0.1:3128"}, "https://api.example/", "http://127.0.0.1:3128"},
      {"auto", {"HTTPS_PROXY=127.0.0.1:3128"}, "https://127.0.0.1/", "direct"},
      {"auto",
       {"HTTPS_PROXY=http://p:1", "NO_PROXY=api.example"},
       "https://api.example/",
       "direct"},
      {"auto", {"HTTPS_PROXY=http://p:1", "NO_PROXY=.example"}, "https://api.example/", "direct"},
      {"auto", {"HTTP_PROXY=http://p:1"}, "https://api.example/", "direct"},
      {"ftp://x", {}, "", "error: unknown scheme ftp"},
      {"garbage", {}, "", "error: unknown scheme "},
      {"127.0.0.1:3128",
       {},
       "",
       R"(error: parse "127.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {"socks5://u:secret@h:x",
       {},
       "",
       R"(error: parse "socks5://u:xxxxx@h:x": invalid port ":x" after host)"},
      {"socks5://h:0", {}, "", "error: proxy: invalid port in h:0"},
      {"socks5://", {}, "", "error: proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proxy_text) + " " + (c.env.empty() ? "" : c.env[0]));
    EXPECT_EQ(route(c.proxy_text, c.env, c.url), c.want);
  }
}

TEST(NetSetup, FailuresInstallNothing) {
  auto before = http::DefaultTransport();
  for (const char* text : {"ftp://x", "socks5://u:secret@h:x", "socks5://h:0"}) {
    SCOPED_TRACE(text);
    auto st = NetSetup(text, false, false, {}, quick());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text().find("secret"), std::string::npos);
    EXPECT_EQ(http::DefaultTransport(), before);
  }
  ASSERT_TRUE(NetSetup("", false, false, {}, quick()).has_value());
  EXPECT_NE(http::DefaultTransport(), before);
  EXPECT_EQ(http::DefaultClient()->timeout(), std::chrono::seconds(60));
}

TEST(NetSetup, EmbeddedRoots) {
  EXPECT_GT(embeddedRootsFileCount(), 100u);
  EXPECT_EQ(parseCaRootCerts(embeddedRootsPem()), embeddedRootsFileCount());
  EXPECT_EQ(loadCaRootCerts(), std::string(embeddedRootsPem()));
  for (const char* pem :
       {"", "garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    try {
      (void)parseCaRootCerts(pem);
      ADD_FAILURE() << "no panic for " << pem;
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "invalid PEM");
    }
  }
  auto s = netSetupTransportSettings("", true, true, {}, quick());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->roots, http::Roots::kPem);
  EXPECT_TRUE(s->skip_verify);
}

// The live rigs: an HTTPS server under CA1 (trusted through SSL_CERT_FILE), and proxies.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok()) << pki_.error();
    setenv("SSL_CERT_FILE", pki_.ca1.c_str(), 1);
    HttpFake::Options o;
    o.tls = pki_.server;
    server_ = std::make_unique<HttpFake>(o);
    ASSERT_TRUE(server_->ok());
  }
  std::string url(const std::string& path = "/x") const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // The outcome of one POST with the given set-up: the status or the error after the URL.
  std::string post(const std::string& proxy_text, const Environ& env = {},
                   const std::string& target = "") {
    auto s = netSetupTransportSettings(proxy_text, false, false, env, quick());
    if (!s) {
      return "setup: " + s.error().text();
    }
    http::Client c(http::makeTransport(std::move(*s)));
    http::Request r;
    r.method = "POST";
    std::string u = target.empty() ? url() : target;
    r.url = *parseURL(u);
    auto resp = c.Do(r);
    if (resp) {
      return resp->status;
    }
    std::string prefix = "Post \"" + u + "\": ";
    const std::string& e = resp.error().text();
    return e.rfind(prefix, 0) == 0 ? e.substr(prefix.size()) : e;
  }

  TestPki pki_;
  TempDir dir_{"bm_live"};
  std::unique_ptr<HttpFake> server_;
};

TEST_F(Live, Tinyproxy) {
  if (!testkit::haveProgram("tinyproxy")) {
    GTEST_SKIP() << "no tinyproxy";
  }
  auto open = ProxyProcess::tinyproxy(dir_);
  auto auth = ProxyProcess::tinyproxy(dir_, {"BasicAuth user secret"});
  auto port443 = ProxyProcess::tinyproxy(dir_, {"ConnectPort 443"});
  ASSERT_TRUE(open->ok() && auth->ok() && port443->ok());
  auto p = [](const std::unique_ptr<ProxyProcess>& pp) { return std::to_string(pp->port()); };
  EXPECT_EQ(post("http://127.0.0.1:" + p(open)), "200 OK");
  EXPECT_TRUE(testkit::waitFor(
      [&] {
        return open->log().find("CONNECT 127.0.0.1:" + std::to_string(server_->port()) +
                                " HTTP/1.1") != std::string::npos;
      },
      std::chrono::milliseconds(5000)))
      << open->log() << "\n"
      << open->log().size();
  EXPECT_EQ(post("http://127.0.0.1:" + p(auth)), "Proxy Authentication Required");
  EXPECT_EQ(post("http://user:secret@127.0.0.1:" + p(auth)), "200 OK");
  // tinyproxy answers wrong credentials with 401.
  EXPECT_EQ(post("http://user:wrong@127.0.0.1:" + p(auth)), "Unauthorized");
  EXPECT_EQ(post("http://127.0.0.1:" + p(port443)), "Access violation");
  EXPECT_EQ(post("http://127.0.0.1:1"),
            "proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused");
  // A plain http target goes through the proxy in absolute form.
  HttpFake plain;
  ASSERT_TRUE(plain.ok());
  std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/p?q=1";
  EXPECT_EQ(post("http://user:secret@127.0.0.1:" + p(auth), {}, plain_url), "200 OK");
  json recs = plain.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["target"], "/p?q=1");

  // An https proxy: a TLS front before tinyproxy, checked with the same trust.
  HttpFake::Options front;
  front.script = testkit::fakePath("tlsfront.py");
  front.tls = pki_.server;
  front.extra_args = {"--target", "127.0.0.1:" + p(open)};
  HttpFake tls_front(front);
  ASSERT_TRUE(tls_front.ok());
  EXPECT_EQ(post("https://localhost:" + std::to_string(tls_front.port())), "200 OK");
  HttpFake::Options bad_front = front;
  bad_front.tls = pki_.server_ca2;
  HttpFake untrusted(bad_front);
  ASSERT_TRUE(untrusted.ok());
  EXPECT_EQ(post("https://localhost:" + std::to_string(untrusted.port())),
            "proxyconnect tcp: x509: certificate signed by unknown authority");
}

TEST_F(Live, Microsocks) {
  if (!testkit::haveProgram("microsocks")) {
    GTEST_SKIP() << "no microsocks";
  }
  auto plain = ProxyProcess::microsocks(dir_);
  auto auth = ProxyProcess::microsocks(dir_, "user", "secret");
  ASSERT_TRUE(plain->ok() && auth->ok());
  std::string pp = std::to_string(plain->port());
  std::string ap = "127.0.0.1:" + std::to_string(auth->port());
  EXPECT_EQ(post("socks5://127.0.0.1:" + pp), "200 OK");
  EXPECT_EQ(post("socks5://127.0.0.1:000" + pp), "200 OK");  // leading zeros: the same port
  EXPECT_EQ(post("socks5://user:secret@" + ap), "200 OK");
  EXPECT_EQ(post("socks5://user:wrong@" + ap),
            "proxy: SOCKS5 proxy at " + ap + " rejected username/password");
  EXPECT_EQ(post("socks5://" + ap), "proxy: SOCKS5 proxy at " + ap + " requires authentication");
  EXPECT_EQ(post("socks5://127.0.0.1:" + pp, {}, "https://127.0.0.1:1/x"),
            "proxy: SOCKS5 proxy at 127.0.0.1:" + pp + " failed to connect: connection refused");
  EXPECT_EQ(post("socks5://127.0.0.1:" + pp, {}, "https://no-such-host.invalid/x"),
            "proxy: SOCKS5 proxy at 127.0.0.1:" + pp + " failed to connect: general failure");
  // "auto" with a bare SOCKS_SERVER.
  EXPECT_EQ(post("auto", {"SOCKS_SERVER=127.0.0.1:" + pp}), "200 OK");
  EXPECT_EQ(post("auto", {"SOCKS_SERVER=127.0.0.1:1"}),
            "dial tcp 127.0.0.1:1: connect: connection refused");
}

// Runs the child program with `env` added; its one output line.
std::string child(const std::vector<std::string>& env, const std::string& args,
                  const std::string& netns = "") {
  std::string cmd;
  if (!netns.empty()) {
    cmd = "ip netns exec " + netns + " ";
  }
  cmd +=
      "env -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy -u SOCKS_SERVER -u ALL_PROXY "
      "-u all_proxy ";
  for (const auto& e : env) {
    cmd += "'" + e + "' ";
  }
  cmd += std::string(BM_NETSETUP_CHILD) + " " + args + " 2>/dev/null";
  std::string out = testkit::runOutput(cmd);
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

TEST_F(Live, ChildAndSetupErrors) {
  EXPECT_EQ(child({}, "'' 0 0 " + url()), "200 OK");
  EXPECT_EQ(child({}, "ftp://x 0 0 " + url()), "bad proxy: unknown scheme ftp");
  std::string out = child({}, "socks5://u:secret@h:x 0 0 " + url());
  EXPECT_EQ(out, R"(bad proxy: parse "socks5://u:xxxxx@h:x": invalid port ":x" after host)");
  // The compiled-in roots replace SSL_CERT_FILE's CA1.
  EXPECT_EQ(child({}, "'' 1 0 " + url()),
            "Post \"" + url() + "\": x509: certificate signed by unknown authority");
  EXPECT_EQ(child({}, "'' 1 1 " + url()), "200 OK");
}

// As root: the server, tinyproxy and the child in a private network namespace, so the API
// address is not a loopback one and the environment rule applies.
TEST_F(Live, AutoHttpsProxyInNamespace) {
  if (geteuid() != 0 || !testkit::haveProgram("ip") || !testkit::haveProgram("tinyproxy")) {
    GTEST_SKIP() << "needs root, ip and tinyproxy";
  }
  std::string ns = "bm-http-" + std::to_string(getpid());
  ASSERT_EQ(testkit::runCommand("ip netns add " + ns).exit_code, 0);
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)testkit::runCommand("ip netns del " + ns); }
  } cleanup{ns};
  ASSERT_EQ(testkit::runCommand("ip -n " + ns + " link set lo up").exit_code, 0);
  ASSERT_EQ(testkit::runCommand("ip -n " + ns + " addr add 10.253.0.1/32 dev lo").exit_code, 0);
  HttpFake::Options o;
  o.host = "10.253.0.1";
  o.tls = pki_.server;
  o.prefix = {"ip", "netns", "exec", ns};
  HttpFake inner(o);
  ASSERT_TRUE(inner.ok());
  auto proxy = ProxyProcess::tinyproxy(dir_, {}, ns);
  ASSERT_TRUE(proxy->ok());
  std::string target = "https://10.253.0.1:" + std::to_string(inner.port()) + "/";
  std::string via = "HTTPS_PROXY=127.0.0.1:" + std::to_string(proxy->port());
  // The certificate has no IP SAN for 10.253.0.1: skip-certs, the route is what is checked.
  EXPECT_EQ(child({via}, "auto 0 1 " + target, ns), "200 OK");
  EXPECT_NE(proxy->log().find("CONNECT 10.253.0.1:" + std::to_string(inner.port())),
            std::string::npos)
      << proxy->log();
  EXPECT_EQ(child({via, "NO_PROXY=10.253.0.1"}, "auto 0 1 " + target, ns), "200 OK");
  size_t connects = 0;
  std::string log = proxy->log();
  for (size_t at = log.find("CONNECT 10.253.0.1"); at != std::string::npos;
       at = log.find("CONNECT 10.253.0.1", at + 1)) {
    ++connects;
  }
  EXPECT_EQ(connects, 1u) << log;
  EXPECT_EQ(inner.records().size(), 2u);
}

}  // namespace
}  // namespace bm::xnet
