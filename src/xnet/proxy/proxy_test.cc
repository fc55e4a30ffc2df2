#include "xnet/proxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "xnet/proxy/socks5_exchange.h"

namespace bm::xnet::proxy {
namespace {

template <class T>
T runCoroutine(Awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> Awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(FromURL, Table) {
  struct Case {
    const char* url;
    const char* addr;   // of the socks5 dialer, or null
    const char* error;  // or null
  };
  const Case cases[] = {
      {"socks5://h", "h:1080", nullptr},
      {"socks://h:1081", "h:1081", nullptr},
      {"socks5://[::1]", "[::1]:1080", nullptr},
      {"socks5://h:0", nullptr, "proxy: invalid port in h:0"},
      {"socks5://h:70000", nullptr, "proxy: invalid port in h:70000"},
      {"socks5://h:01080", "h:01080", nullptr},
      {"socks5://127.0.0.1:0001080", "127.0.0.1:0001080", nullptr},
      {"socks5://h:000000000000000000001", "h:000000000000000000001", nullptr},
      {"socks5://h:00000", nullptr, "proxy: invalid port in h:00000"},
      {"socks5://h:4294968376", nullptr, "proxy: invalid port in h:4294968376"},  // 2^32 + 1080
      {"http://h:1", nullptr, "proxy: unknown scheme: http"},
      {"socks5://", nullptr, "proxy: invalid URL"},
      {"socks5://h:", nullptr, "proxy: invalid Host h:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseURL(c.url);
    ASSERT_TRUE(u.has_value());
    auto d = FromURL(&*u, Direct());
    if (c.error != nullptr) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().text();
    auto* s = dynamic_cast<const socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr, c.addr);
    EXPECT_EQ(s->network, "tcp");
  }
  EXPECT_EQ(FromURL(nullptr, Direct()).error().text(), "proxy: invalid URL");

  auto u = parseURL("socks5://us%40er:pa%3Ass@h:1");
  auto d = FromURL(&*u, Direct());
  ASSERT_TRUE(d.has_value());
  auto* s = dynamic_cast<const socks5*>(d->get());
  EXPECT_EQ(s->user, "us@er");
  EXPECT_EQ(s->password, "pa:ss");
  EXPECT_EQ(s->forward, Direct());
}

TEST(FromEnvironment, Variables) {
  struct Case {
    Environ env;
    const char* addr;  // of the socks5 dialer; null for the direct dialer
    bool per_host;
  };
  const Case cases[] = {
      {{}, nullptr, false},
      {{"SOCKS_SERVER=127.0.0.1:1080"}, "127.0.0.1:1080", false},
      {{"SOCKS_SERVER=socks5://s:9"}, "s:9", false},
      {{"ALL_PROXY=socks5://a:1"}, "a:1", false},
      {{"all_proxy=socks5://l:1"}, "l:1", false},
      {{"ALL_PROXY=http://x"}, nullptr, false},
      {{"ALL_PROXY=http://x", "all_proxy=socks5://l:2"}, "l:2", false},
      {{"SOCKS_SERVER=socks5://s:0", "ALL_PROXY=a:3"}, "a:3", false},
      {{"SOCKS_SERVER=s:1", "NO_PROXY=10.0.0.0/8"}, "s:1", true},
      {{"SOCKS_SERVER=s:1", "NO_PROXY=", "no_proxy=x"}, "s:1", true},
      {{"HTTPS_PROXY=http://p:1"}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? std::string("(empty)") : c.env[0]);
    auto d = FromEnvironment(c.env);
    if (c.addr == nullptr) {
      EXPECT_EQ(d, Direct());
      continue;
    }
    const Dialer* socks = d.get();
    if (c.per_host) {
      auto* ph = dynamic_cast<const PerHost*>(d.get());
      ASSERT_NE(ph, nullptr);
      EXPECT_EQ(ph->bypass, Direct());
      socks = ph->def.get();
    }
    auto* s = dynamic_cast<const socks5*>(socks);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr, c.addr);
  }
}

TEST(PerHost, BypassChoice) {
  auto def = std::make_shared<timeoutCapableDialer>(std::chrono::seconds(1), Duration(0));
  auto bypass = std::make_shared<timeoutCapableDialer>(std::chrono::seconds(2), Duration(0));
  PerHost ph(def, bypass);
  ph.AddFromString("10.0.0.0/8, *.example.com.,word,,bad/cidr, 192.0.2.1 ,host.");
  EXPECT_EQ(ph.bypassList.zones, std::vector<std::string>{".example.com"});
  EXPECT_EQ(ph.bypassList.hosts, (std::vector<std::string>{"word", "host"}));
  ASSERT_EQ(ph.bypassList.networks.size(), 1u);
  ASSERT_EQ(ph.bypassList.ips.size(), 1u);
  struct Case {
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"10.1.2.3", true},      {"::ffff:10.1.2.3", true}, {"192.0.2.1", true},
      {"a.example.com", true}, {"example.com", true},     {"word", true},
      {"host", true},          {"WORD", false},           {"x.word", false},
      {"11.0.0.1", false},     {"Example.com", false},    {"badexample.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ph.dialerForRequest(c.host) == ph.bypass, c.direct);
  }
}

// Drives an exchange against scripted peer bytes; gives what the client wrote and "ok" or the
// error.
struct ExchangeRun {
  std::string written;
  std::string result;
};
ExchangeRun exchange(const std::string& user, const std::string& pass, const std::string& target,
                     const std::string& peer) {
  ExchangeRun r;
  auto ex = Socks5Exchange::begin(user, pass, "127.0.0.1:9", target);
  if (!ex) {
    r.result = ex.error().text();
    return r;
  }
  size_t at = 0;
  while (true) {
    r.written += ex->takeOutput();
    if (ex->done()) {
      r.result = "ok";
      return r;
    }
    size_t n = ex->need();
    if (peer.size() - at < n) {
      r.result = ex->readError(peer.size() == at ? "EOF" : "unexpected EOF").text();
      return r;
    }
    auto st = ex->feed(std::string_view(peer).substr(at, n));
    at += n;
    if (!st) {
      r.result = st.error().text();
      return r;
    }
  }
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) {
    s += static_cast<char>(v);
  }
  return s;
}

TEST(Socks5Exchange, BytesAndMessages) {
  const std::string ok_greet = bytes({5, 0});
  const std::string ok_reply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string at = "proxy: SOCKS5 proxy at 127.0.0.1:9";
  const std::string conn_req = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
  const std::string long_user(256, 'u');
  struct Case {
    const char* name;
    std::string user, pass, target, peer;
    std::string written;  // empty: not checked
    std::string result;
  };
  std::vector<Case> cases = {
      {"no user", "", "", "127.0.0.1:80", ok_greet + ok_reply, bytes({5, 1, 0}) + conn_req, "ok"},
      {"256-byte user", long_user, "p", "127.0.0.1:80", ok_greet + ok_reply,
       bytes({5, 1, 0}) + conn_req, "ok"},
      {"user and password", "u", "p", "127.0.0.1:80", bytes({5, 2, 1, 0}) + ok_reply,
       bytes({5, 2, 0, 2, 1, 1, 'u', 1, 'p'}) + conn_req, "ok"},
      {"name target", "", "", "h.example:443", ok_greet + ok_reply,
       bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "h.example" + bytes({1, 0xbb}), "ok"},
      {"ipv6 target", "", "", "[::1]:1", ok_greet + ok_reply,
       bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), "ok"},
      {"long name", "", "", std::string(256, 'n') + ":80", ok_greet, bytes({5, 1, 0}),
       "proxy: destination hostname too long: " + std::string(256, 'n')},
      {"version 4", "", "", "h:1", bytes({4, 0}), "", at + " has unexpected version 4"},
      {"method 255", "", "", "h:1", bytes({5, 255}), "", at + " requires authentication"},
      {"auth rejected", "u", "p", "h:1", bytes({5, 2, 1, 2}), "",
       at + " rejected username/password"},
      {"other method", "", "", "h:1", bytes({5, 7}) + ok_reply, "", "ok"},
      {"bound name", "", "", "h:1", ok_greet + bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 1}), "",
       "ok"},
      {"bound name length 0", "", "", "h:1", ok_greet + bytes({5, 0, 0, 3, 0, 0, 1}), "", "ok"},
      {"bound ipv6", "", "", "h:1", ok_greet + bytes({5, 0, 0, 4}) + std::string(18, '\0'), "",
       "ok"},
      {"bound type 7", "", "", "h:1", ok_greet + bytes({5, 0, 0, 7}), "",
       "proxy: got unknown address type 7 from SOCKS5 proxy at 127.0.0.1:9"},
      {"bad port", "", "", "h:x", "", "", "proxy: failed to parse port number: x"},
      {"port 0", "", "", "h:0", "", "", "proxy: port number out of range: 0"},
      {"port 65536", "", "", "h:65536", "", "", "proxy: port number out of range: 65536"},
      {"no port", "", "", "h", "", "", "address h: missing port in address"},
  };
  const char* codes[] = {
      "general failure",       "connection forbidden",       "network unreachable",
      "host unreachable",      "connection refused",         "TTL expired",
      "command not supported", "address type not supported", "unknown error"};
  for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 9, 200}) {
    cases.push_back({"reply code", "", "", "h:1", ok_greet + bytes({5, code, 0, 1}), "",
                     at + " failed to connect: " + codes[std::min(code, 9) - 1]});
  }
  // Every cut of a full exchange with authentication and a named bound address.
  const std::string full = bytes({5, 2, 1, 0, 5, 0, 0, 3, 2, 'a', 'b', 0, 1});
  const char* stage_of_cut[] = {"greeting",
                                "greeting",
                                "authentication reply",
                                "authentication reply",
                                "connect reply",
                                "connect reply",
                                "connect reply",
                                "connect reply",
                                "domain length",
                                "address",
                                "address",
                                "port",
                                "port"};
  for (size_t cut = 0; cut < full.size(); ++cut) {
    size_t starts[] = {0, 2, 4, 8, 9, 11};
    size_t start = 0;
    for (size_t s : starts) {
      if (s <= cut) {
        start = s;
      }
    }
    std::string cause = cut == start ? "EOF" : "unexpected EOF";
    cases.push_back({"cut", "u", "p", "h:1", full.substr(0, cut), "",
                     std::string("proxy: failed to read ") + stage_of_cut[cut] +
                         " from SOCKS5 proxy at 127.0.0.1:9: " + cause});
  }
  cases.push_back({"full", "u", "p", "h:1", full, "", "ok"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " peer " + std::to_string(c.peer.size()) + " bytes");
    ExchangeRun r = exchange(c.user, c.pass, c.target, c.peer);
    EXPECT_EQ(r.result, c.result);
    if (!c.written.empty()) {
      EXPECT_EQ(r.written, c.written);
    }
  }
}

// A listening socket on 127.0.0.1 that never accepts: the kernel completes connections, nobody
// speaks.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      port_ = 0;
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(Socks5Dial, SilentProxyTimesOut) {
  SilentListener proxy;
  ASSERT_NE(proxy.port(), 0);
  std::string addr = "127.0.0.1:" + std::to_string(proxy.port());
  auto fwd = std::make_shared<timeoutCapableDialer>(std::chrono::seconds(1), Duration(0));
  socks5 s("", "", "tcp", addr, fwd);
  auto conn = runCoroutine(s.Dial("tcp", "h:80", SteadyClock::now() + std::chrono::seconds(30)));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(),
            "proxy: failed to read greeting from SOCKS5 proxy at " + addr + ": i/o timeout");
  EXPECT_EQ(runCoroutine(s.Dial("udp", "h:80", SteadyClock::now())).error().text(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
}

TEST(Socks5Dial, DeadProxyGivesDialError) {
  auto fwd = std::make_shared<timeoutCapableDialer>(std::chrono::seconds(1), Duration(0));
  socks5 s("", "", "tcp", "127.0.0.1:1", fwd);
  auto conn = runCoroutine(s.Dial("tcp", "h:80", SteadyClock::now() + std::chrono::seconds(5)));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

}  // namespace
}  // namespace bm::xnet::proxy
