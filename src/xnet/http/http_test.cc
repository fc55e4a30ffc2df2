#include "xnet/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <thread>

#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/net_kit.h"
#include "xnet/http/wire.h"

namespace bm::xnet::http {
namespace {

using nlohmann::json;
using testkit::HttpFake;
using testkit::TestPki;

TransportSettings quick() {
  TransportSettings s;
  s.dial_timeout = std::chrono::seconds(1);
  s.tls_handshake_timeout = std::chrono::seconds(1);
  s.response_header_timeout = std::chrono::seconds(1);
  s.idle_timeout = std::chrono::seconds(30);
  return s;
}

Request get(const std::string& url, const std::string& method = "GET") {
  Request r;
  r.method = method;
  auto u = parseURL(url);
  EXPECT_TRUE(u.has_value()) << url;
  if (u) {
    r.url = *u;
  }
  return r;
}

// What a client call gives: "<status>" or the error text.
std::string outcome(const Client& c, Request r) {
  auto resp = c.Do(std::move(r));
  return resp ? resp->status : resp.error().text();
}

std::string base(uint16_t port, const std::string& host = "127.0.0.1",
                 const std::string& scheme = "http") {
  return scheme + "://" + host + ":" + std::to_string(port);
}

TEST(Transport, PlainExchange) {
  HttpFake fake;
  ASSERT_TRUE(fake.ok());
  fake.script("POST", "/x?a=1",
              json::array({{{"status", 201}, {"headers", {{"X-A", "1"}}}, {"body", "made"}}}));
  fake.script("GET", "/none", json::array({{{"status", 404}, {"reason", ""}}}));
  Client c(makeTransport(quick()));
  Request post = get(base(fake.port()) + "/x?a=1", "POST");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = "{}";
  auto r = c.Do(post);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status_code, 201);
  EXPECT_EQ(r->status, "201 Created");
  EXPECT_EQ(r->body, "made");
  EXPECT_EQ(r->header("x-a"), "1");
  EXPECT_EQ(r->content_length, 4u);
  auto missing = c.Do(get(base(fake.port()) + "/none"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, "404 Not Found");
  Request empty_put = get(base(fake.port()) + "/p", "PUT");
  ASSERT_TRUE(c.Do(empty_put).has_value());
  ASSERT_TRUE(c.Do(get(base(fake.port()) + "/h", "HEAD")).has_value());

  json recs = fake.records();
  ASSERT_EQ(recs.size(), 4u);
  auto header = [](const json& rec, const std::string& name) -> std::string {
    for (const auto& h : rec["headers"]) {
      if (h[0] == name) {
        return h[1];
      }
    }
    return "<none>";
  };
  EXPECT_EQ(recs[0]["method"], "POST");
  EXPECT_EQ(recs[0]["target"], "/x?a=1");
  EXPECT_EQ(recs[0]["body"], "{}");
  EXPECT_EQ(header(recs[0], "Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(header(recs[0], "Content-Length"), "2");
  EXPECT_EQ(header(recs[0], "Accept-Encoding"), "gzip");
  EXPECT_EQ(header(recs[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(recs[0], "Expect"), "<none>");
  EXPECT_EQ(header(recs[1], "Content-Length"), "<none>");
  EXPECT_EQ(header(recs[2], "Content-Length"), "0");
  EXPECT_EQ(header(recs[3], "Accept-Encoding"), "<none>");
  // One connection carried all four.
  EXPECT_EQ(recs[0]["conn"], recs[3]["conn"]);
}

TEST(Transport, BodyFramingsAndGzip) {
  HttpFake fake;
  ASSERT_TRUE(fake.ok());
  std::string big(100000, 'b');
  struct Case {
    const char* path;
    json answer;
    std::string body;
    bool length_known;
  };
  const Case cases[] = {
      {"/len", {{"body", "hello"}}, "hello", true},
      {"/chunked", {{"body", "hello"}, {"action", "chunked"}}, "hello", false},
      {"/nolength", {{"body", "hello"}, {"action", "nolength"}}, "hello", false},
      {"/gzip", {{"body", big}, {"gzip", true}}, big, false},
      {"/gzip-chunked", {{"body", big}, {"gzip", true}, {"action", "chunked"}}, big, false},
      {"/slow",
       {{"body", "0123456789"}, {"action", "slow"}, {"slow_delay", 0.05}},
       "0123456789",
       true},
  };
  Client c(makeTransport(quick()));
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path);
    fake.script("GET", cs.path, json::array({cs.answer}));
    auto r = c.Do(get(base(fake.port()) + cs.path));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body, cs.body);
    EXPECT_EQ(r->body_size, cs.body.size());
    EXPECT_EQ(r->content_length.has_value(), cs.length_known);
  }
}

TEST(Transport, BadAnswers) {
  HttpFake fake;
  ASSERT_TRUE(fake.ok());
  std::string huge_header = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n";
  struct Case {
    const char* path;
    json answer;
    const char* error;
  };
  const Case cases[] = {
      {"/garbage",
       {{"action", "raw"}, {"raw", "garbage\r\n\r\n"}},
       R"(malformed HTTP response "garbage")"},
      {"/big-header",
       {{"action", "raw"}, {"raw", huge_header}},
       "net/http: server response headers exceeded 65536 bytes; aborted"},
      {"/truncated-chunk", {{"body", "abc"}, {"action", "chunked_truncated"}}, "unexpected EOF"},
      {"/short", {{"body", "abc"}, {"action", "short"}}, "unexpected EOF"},
      {"/closed", {{"action", "close"}}, "EOF"},
      {"/bad-gzip",
       {{"action", "raw"},
        {"raw", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope"}},
       "gzip: invalid header"},
  };
  Client c(makeTransport(quick()));
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path);
    fake.script("GET", cs.path, json::array({cs.answer}));
    EXPECT_EQ(outcome(c, get(base(fake.port()) + cs.path)),
              std::string("Get \"") + base(fake.port()) + cs.path + "\": " + cs.error);
  }
}

TEST(Transport, BodyLimitKeepsMemoryBounded) {
  HttpFake fake;
  ASSERT_TRUE(fake.ok());
  fake.script("GET", "/big", json::array({{{"body_size", 3 << 20}}}));
  Client c(makeTransport(quick()));
  Request r = get(base(fake.port()) + "/big");
  r.body_limit = 1000;
  auto resp = c.Do(r);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body.size(), 1000u);
  EXPECT_EQ(resp->body_size, 3u << 20);
  EXPECT_TRUE(resp->truncated());
}

std::string gzipOf(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(AnswerReader, GzipBombIsCountedNotKept) {
  // 1 GiB of zeros in about 1 MiB of gzip.
  std::string chunk(64 << 20, '\0');
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz;
  char out[1 << 16];
  for (int i = 0; i < 16; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_in = static_cast<uInt>(chunk.size());
    int flush = i == 15 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      deflate(&zs, flush);
      gz.append(out, sizeof out - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  EXPECT_LT(gz.size(), 2u << 20);
  std::string wire =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
      "\r\n\r\n" + gz;
  AnswerReader reader(false, kDefaultBodyLimit);
  size_t used = 0;
  ASSERT_TRUE(reader.feed(wire, used).has_value());
  EXPECT_EQ(used, wire.size());
  ASSERT_TRUE(reader.done());
  Response r = reader.take();
  EXPECT_EQ(r.body.size(), kDefaultBodyLimit);
  EXPECT_EQ(r.body_size, uint64_t{1} << 30);
  EXPECT_FALSE(r.content_length.has_value());
}

TEST(AnswerReader, WholeAndByteByByteAgree) {
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
          std::to_string(gzipOf("zipped text").size()) + "\r\n\r\n" + gzipOf("zipped text"),
      "HTTP/1.0 204 \r\n\r\n",
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.substr(0, 40));
    AnswerReader whole(false, 100);
    size_t used = 0;
    auto st = whole.feed(a, used);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_TRUE(whole.feedEof().has_value());
    AnswerReader bytes(false, 100);
    std::string pending;
    for (char ch : a) {
      pending += ch;
      size_t u = 0;
      ASSERT_TRUE(bytes.feed(pending, u).has_value());
      pending.erase(0, u);
    }
    ASSERT_TRUE(bytes.feedEof().has_value());
    EXPECT_EQ(whole.response().status, bytes.response().status);
    EXPECT_EQ(whole.response().body, bytes.response().body);
    EXPECT_EQ(whole.response().headers, bytes.response().headers);
  }
  AnswerReader no_reason(false, 10);
  size_t used = 0;
  ASSERT_TRUE(no_reason.feed("HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", used).has_value());
  EXPECT_EQ(no_reason.response().status, "404 Not Found");
}

TEST(Transport, Pool) {
  HttpFake fake;
  ASSERT_TRUE(fake.ok());
  fake.script("GET", "/closing", json::array({{{"action", "close_after"}}}));
  TransportSettings s = quick();
  auto t = makeTransport(s);
  Client c(t);
  auto a = c.Do(get(base(fake.port()) + "/a"));
  auto b = c.Do(get(base(fake.port()) + "/b"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->connection_id, b->connection_id);
  // The server asks to close: the next request takes a new connection.
  auto closing = c.Do(get(base(fake.port()) + "/closing"));
  auto after = c.Do(get(base(fake.port()) + "/after"));
  ASSERT_TRUE(closing && after);
  EXPECT_EQ(closing->connection_id, b->connection_id);
  EXPECT_NE(after->connection_id, closing->connection_id);
  json recs = fake.records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0]["conn"], recs[2]["conn"]);
  EXPECT_NE(recs[2]["conn"], recs[3]["conn"]);

  // The server closes an idle connection: the next request goes out on a new one.
  fake.script("GET", "/idle-close", json::array({{{"close_idle", 0.2}}}));
  auto first = c.Do(get(base(fake.port()) + "/idle-close"));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(testkit::waitFor(
      [&] {
        for (const auto& conn : fake.conns()) {
          if (conn["id"] == recs[3]["conn"] && conn["closed"] == true) {
            return true;
          }
        }
        return false;
      },
      std::chrono::milliseconds(10000)));
  auto second = c.Do(get(base(fake.port()) + "/after-idle-close", "POST"));
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_NE(second->connection_id, first->connection_id);

  // An idle connection is closed by us after the idle time-out.
  s.idle_timeout = std::chrono::seconds(1);
  Client idle(makeTransport(s));
  HttpFake fake2;
  ASSERT_TRUE(fake2.ok());
  ASSERT_TRUE(idle.Do(get(base(fake2.port()) + "/x")).has_value());
  EXPECT_TRUE(testkit::waitFor(
      [&] {
        json conns = fake2.conns();
        return conns.size() == 1 && conns[0]["closed"] == true;
      },
      std::chrono::milliseconds(10000)));
}

// A listener that never accepts, with its queue full: new connections hang.
class FullQueue {
 public:
  FullQueue() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      clients_.push_back(c);
    }
  }
  ~FullQueue() {
    for (int c : clients_) {
      ::close(c);
    }
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> clients_;
};

TEST(Transport, TimeOuts) {
  // Full accept queue: the dial times out, with the dial debug line.
  FullQueue full;
  auto capture = std::make_unique<testkit::LogCapture>();
  Client c(makeTransport(quick()));
  std::string url = base(full.port(), "127.0.0.1", "https") + "/x";
  std::string addr = "127.0.0.1:" + std::to_string(full.port());
  EXPECT_EQ(outcome(c, get(url, "POST")),
            "Post \"" + url + "\": dial tcp " + addr + ": i/o timeout");
  std::string logged = capture->lines->joined();
  capture.reset();
  EXPECT_NE(logged.find("Dial(true, tcp, " + addr + ", 1s, 0s) failed: dial tcp " + addr +
                        ": i/o timeout"),
            std::string::npos)
      << logged;

  // A listener that accepts (the kernel does) and never speaks: the TLS handshake times out.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  std::string silent_url = base(ntohs(a.sin_port), "127.0.0.1", "https") + "/x";
  EXPECT_EQ(outcome(c, get(silent_url, "POST")),
            "Post \"" + silent_url + "\": net/http: TLS handshake timeout");
  ::close(silent);

  // A server that reads the request and never answers.
  HttpFake fake;
  ASSERT_TRUE(fake.ok());
  fake.script("POST", "/mute", json::array({{{"action", "hang"}}}));
  std::string mute = base(fake.port()) + "/mute";
  EXPECT_EQ(outcome(c, get(mute, "POST")),
            "Post \"" + mute + "\": net/http: timeout awaiting response headers");

  // Connection refused.
  std::string refused = "https://127.0.0.1:1/x";
  EXPECT_EQ(outcome(c, get(refused, "POST")),
            "Post \"" + refused + "\": dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(Transport, WholeRequestDeadline) {
  HttpFake fake;
  ASSERT_TRUE(fake.ok());
  fake.script("POST", "/mute?q=1", json::array({{{"action", "hang"}}}));
  TransportSettings s = quick();
  s.response_header_timeout = std::chrono::seconds(10);
  auto capture = std::make_unique<testkit::LogCapture>(log::INFO);
  Client c(makeTransport(s), std::chrono::seconds(2));
  std::string url = base(fake.port()) + "/mute?q=1";
  EXPECT_EQ(outcome(c, get(url, "POST")),
            "Post \"" + url +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  std::string logged = capture->lines->joined();
  capture.reset();
  EXPECT_NE(logged.find("Cancelling request with uri \"/mute?q=1\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("Request with uri \"/mute?q=1\" successfully cancelled after "),
            std::string::npos)
      << logged;

  // The body phase: the headers arrived, the body is slow.
  fake.script("GET", "/slow",
              json::array({{{"body_size", 40}, {"action", "slow"}, {"slow_delay", 1.0}}}));
  Client quick_client(makeTransport(s), std::chrono::seconds(2));
  std::string slow = base(fake.port()) + "/slow";
  EXPECT_EQ(outcome(quick_client, get(slow)),
            "Get \"" + slow +
                "\": context deadline exceeded (Client.Timeout exceeded while reading body)");
}

TEST(Transport, CancelByDone) {
  HttpFake fake;
  ASSERT_TRUE(fake.ok());
  fake.script("GET", "/mute", json::array({{{"action", "hang"}}}));
  TransportSettings s = quick();
  s.response_header_timeout = std::chrono::seconds(20);
  auto t = makeTransport(s);
  Done cancel;
  Request r = get(base(fake.port()) + "/mute");
  r.cancel = &cancel;
  std::thread closer([&] {
    testkit::waitFor([&] { return fake.records().size() == 1; }, std::chrono::milliseconds(10000));
    cancel.close();
  });
  auto resp = t->roundTrip(r);
  closer.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "context canceled");
}

TEST(Transport, ManyThreadsOneTransport) {
  HttpFake fake;
  ASSERT_TRUE(fake.ok());
  fake.script("GET", "/c", json::array({{{"body", "x"}}, {{"action", "close_after"}}}));
  TransportSettings s = quick();
  s.response_header_timeout = std::chrono::seconds(20);
  s.idle_timeout = std::chrono::milliseconds(50);
  Client c(makeTransport(s));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        auto r = c.Do(get(base(fake.port()) + ((i + j) % 3 == 0 ? "/c" : "/p")));
        if (r && r->status_code == 200) {
          ok++;
        } else {
          ADD_FAILURE() << (r ? r->status : r.error().text());
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(ok.load(), 80);
}

HttpFake::Options tlsFake(const testkit::CertKey& ck) {
  HttpFake::Options o;
  o.tls = ck;
  return o;
}

// TLS against the scripted server, with the system's roots standing for CA1.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok()) << pki_.error();
    setenv("SSL_CERT_FILE", pki_.ca1.c_str(), 1);
  }
  std::string https(const HttpFake& f, const std::string& host = "127.0.0.1") {
    return base(f.port(), host, "https") + "/x";
  }
  TestPki pki_;
};

TEST_F(Tls, Verification) {
  HttpFake good(tlsFake(pki_.server));
  HttpFake other_ca(tlsFake(pki_.server_ca2));
  HttpFake name_only(tlsFake(pki_.name_only));
  HttpFake other_name(tlsFake(pki_.other_name));
  HttpFake self(tlsFake(pki_.self_signed));
  ASSERT_TRUE(good.ok() && other_ca.ok() && name_only.ok() && other_name.ok() && self.ok());
  Client c(makeTransport(quick()));
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {https(good), "200 OK"},
      {https(good, "localhost"), "200 OK"},
      {https(other_ca, "localhost"), "x509: certificate signed by unknown authority"},
      {https(self), "x509: certificate signed by unknown authority"},
      {https(name_only),
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {https(name_only, "localhost"), "200 OK"},
      {https(other_name, "localhost"),
       "x509: certificate is valid for other.example, not localhost"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.url);
    std::string got = outcome(c, get(cs.url, "POST"));
    if (cs.want == "200 OK") {
      EXPECT_EQ(got, cs.want);
    } else {
      EXPECT_EQ(got, "Post \"" + cs.url + "\": " + cs.want);
    }
  }
  json recs = good.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0]["sni"].is_null());
  EXPECT_EQ(recs[1]["sni"], "localhost");
}

TEST_F(Tls, OwnRootsAndSkip) {
  HttpFake good(tlsFake(pki_.server));
  HttpFake other_ca(tlsFake(pki_.server_ca2));
  HttpFake self(tlsFake(pki_.self_signed));
  ASSERT_TRUE(good.ok() && other_ca.ok() && self.ok());
  // Only the given roots: CA2 fails although the system's roots (SSL_CERT_FILE) trust it.
  setenv("SSL_CERT_FILE", pki_.ca2.c_str(), 1);
  TransportSettings own = quick();
  own.roots = Roots::kPem;
  own.roots_pem = testkit::slurp(pki_.ca1);
  Client c(makeTransport(own));
  EXPECT_EQ(outcome(c, get(https(good, "localhost"))), "200 OK");
  EXPECT_EQ(outcome(c, get(https(other_ca, "localhost"))),
            "Get \"" + https(other_ca, "localhost") +
                "\": x509: certificate signed by unknown authority");
  TransportSettings skip = quick();
  skip.skip_verify = true;
  EXPECT_EQ(outcome(Client(makeTransport(skip)), get(https(self))), "200 OK");
  skip.roots = Roots::kPem;
  skip.roots_pem = own.roots_pem;
  EXPECT_EQ(outcome(Client(makeTransport(skip)), get(https(self))), "200 OK");
}

}  // namespace
}  // namespace bm::xnet::http
