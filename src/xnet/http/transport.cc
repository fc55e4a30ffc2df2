// The transport: HTTP/1.1 exchanges on coroutines of one io_context thread. Bytes travel through a
// small stack of streams (TCP, then TLS layers made with OpenSSL memory BIOs, so TLS to an HTTPS
// proxy can carry TLS to the target), answers are read by a Beast parser fed from our own buffer,
// and every time-out closes the connection's socket from a timer.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "core/base/mutex.h"
#include "core/rtprof/rtprof.h"
#include "core/text/ascii.h"
#include "core/text/duration.h"
#include "core/text/quote.h"
#include "log/log.h"
#include "xnet/asio.h"
#include "xnet/dial.h"
#include "xnet/envproxy.h"
#include "xnet/http/http.h"
#include "xnet/http/wire.h"
#include "xnet/proxy/proxy.h"

namespace bm::xnet::http {
namespace {

namespace beast = boost::beast;

// ---------------------------------------------------------------------------------------------
// Streams

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Awaitable<size_t> readSome(char* buf, size_t len, ErrorCode& ec) = 0;
  virtual Awaitable<void> writeAll(std::string_view data, ErrorCode& ec) = 0;
  virtual tcp::socket& socket() = 0;
  // The text of the last TLS failure, for errors of the TLS category.
  virtual std::string failure() const { return ""; }
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : sock_(std::move(s)) {}
  Awaitable<size_t> readSome(char* buf, size_t len, ErrorCode& ec) override {
    size_t n = co_await sock_.async_read_some(asio::buffer(buf, len),
                                              asio::redirect_error(asio::use_awaitable, ec));
    co_return n;
  }
  Awaitable<void> writeAll(std::string_view data, ErrorCode& ec) override {
    co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  tcp::socket& socket() override { return sock_; }

 private:
  tcp::socket sock_;
};

const ErrorCode kTlsFailure = make_error_code(boost::system::errc::protocol_error);

std::string opensslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) {
    return "tls: handshake failure";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string("tls: ") + buf;
}

// SAN texts of a certificate: DNS names and IP addresses.
void certificateNames(X509* cert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    return;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const unsigned char* d = ASN1_STRING_get0_data(n->d.dNSName);
      dns.emplace_back(reinterpret_cast<const char*>(d), ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* d = ASN1_STRING_get0_data(n->d.iPAddress);
      int len = ASN1_STRING_length(n->d.iPAddress);
      if (len == 4 || len == 16) {
        ips.push_back(formatIP(std::span<const uint8_t>(d, static_cast<size_t>(len))).str());
      }
    }
  }
  GENERAL_NAMES_free(names);
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) {
      out += ", ";
    }
    out += s;
  }
  return out;
}

int tlsStreamIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> next, SSL_CTX* ctx) : next_(std::move(next)) {
    ssl_ = SSL_new(ctx);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio, -1);
    BIO_set_mem_eof_return(wbio, -1);
    SSL_set_bio(ssl_, rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
    SSL_set_ex_data(ssl_, tlsStreamIndex(), this);
  }
  ~TlsStream() override {
    if (leaf_ != nullptr) {
      X509_free(leaf_);
    }
    SSL_free(ssl_);
  }

  // Sets SNI and the name or address to verify (nothing to verify with `skip`).
  bool configure(const std::string& host, bool skip) {
    host_ = host;
    bool is_ip = parseIP(host).has_value();
    if (!is_ip && !host.empty()) {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
    }
    if (skip) {
      SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
      return true;
    }
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, &TlsStream::verifyCallback);
    if (is_ip) {
      return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    }
    return SSL_set1_host(ssl_, host.c_str()) == 1;
  }

  Awaitable<void> handshake(ErrorCode& ec) {
    while (true) {
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) {
        failure_ = handshakeFailure();
      }
      co_await flush(ec);
      if (ec) {
        co_return;
      }
      if (e == SSL_ERROR_NONE) {
        co_return;
      }
      if (e == SSL_ERROR_WANT_READ) {
        co_await fill(ec);
        if (ec) {
          co_return;
        }
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        continue;
      }
      ec = kTlsFailure;
      co_return;
    }
  }

  Awaitable<size_t> readSome(char* buf, size_t len, ErrorCode& ec) override {
    while (true) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_read_ex(ssl_, buf, len, &n);
      if (r == 1) {
        co_return n;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;
        co_return 0;
      }
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        co_await flush(ec);
        if (ec) {
          co_return 0;
        }
        if (e == SSL_ERROR_WANT_READ) {
          co_await fill(ec);
          if (ec) {
            co_return 0;
          }
        }
        continue;
      }
      failure_ = opensslErrorText();
      ec = kTlsFailure;
      co_return 0;
    }
  }

  Awaitable<void> writeAll(std::string_view data, ErrorCode& ec) override {
    while (!data.empty()) {
      ERR_clear_error();
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
        int e = SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_WANT_READ) {
          co_await flush(ec);
          if (!ec) {
            co_await fill(ec);
          }
          if (ec) {
            co_return;
          }
          continue;
        }
        failure_ = opensslErrorText();
        ec = kTlsFailure;
        co_return;
      }
      data.remove_prefix(n);
      co_await flush(ec);
      if (ec) {
        co_return;
      }
    }
  }

  tcp::socket& socket() override { return next_->socket(); }
  std::string failure() const override { return failure_; }

 private:
  static int verifyCallback(int ok, X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<TlsStream*>(SSL_get_ex_data(ssl, tlsStreamIndex()));
    if (self != nullptr && self->leaf_ == nullptr) {
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
      X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0)
                                                              : X509_STORE_CTX_get0_cert(store);
      if (leaf != nullptr) {
        X509_up_ref(leaf);
        self->leaf_ = leaf;
      }
    }
    return ok;
  }

  // Go's words for a failed handshake.
  std::string handshakeFailure() {
    long vr = SSL_get_verify_result(ssl_);
    if (vr == X509_V_OK) {
      return opensslErrorText();
    }
    ERR_clear_error();
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    if (leaf_ != nullptr) {
      certificateNames(leaf_, dns, ips);
    }
    switch (vr) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "x509: certificate signed by unknown authority";
      case X509_V_ERR_HOSTNAME_MISMATCH:
        if (dns.empty()) {
          return "x509: certificate is not valid for any names, but wanted to match " + host_;
        }
        return "x509: certificate is valid for " + join(dns) + ", not " + host_;
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        if (ips.empty()) {
          return "x509: cannot validate certificate for " + host_ +
                 " because it doesn't contain any IP SANs";
        }
        return "x509: certificate is valid for " + join(ips) + ", not " + host_;
      default:
        return std::string("x509: ") + X509_verify_cert_error_string(vr);
    }
  }

  Awaitable<void> flush(ErrorCode& ec) {
    char buf[16384];
    while (BIO_ctrl_pending(wbio_) > 0) {
      int n = BIO_read(wbio_, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      co_await next_->writeAll(std::string_view(buf, static_cast<size_t>(n)), ec);
      if (ec) {
        co_return;
      }
    }
  }

  Awaitable<void> fill(ErrorCode& ec) {
    char buf[16384];
    size_t n = co_await next_->readSome(buf, sizeof buf, ec);
    if (n > 0) {
      BIO_write(rbio_, buf, static_cast<int>(n));
      ec = {};
    }
  }

  std::unique_ptr<Stream> next_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  X509* leaf_ = nullptr;
  std::string host_;
  std::string failure_;
};

// ---------------------------------------------------------------------------------------------
// Connections and the pool

struct Conn {
  uint64_t id = 0;
  std::unique_ptr<Stream> stream;
  std::string buffered;        // bytes read past the last answer (none on a pooled connection)
  bool absolute_form = false;  // an http target through an HTTP proxy
  std::string proxy_auth;      // its Proxy-Authorization value
  bool reused = false;
};

// Whether an idle connection has news: data or the peer's close.
bool peerSpoke(tcp::socket& s) {
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string defaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string basicAuth(const URL& u) {
  if (!u.user) {
    return "";
  }
  return "Basic " + base64(u.user->username + ":" + u.user->password);
}

// ---------------------------------------------------------------------------------------------
// One call: what the caller's thread and the io thread share.

struct Call {
  bm::Mutex mu;
  bool finished = false;
  std::optional<Result<Response>> result;
  Waiter* waiter = nullptr;

  // io thread only
  bool cancelled = false;
  bool deadline_hit = false;
  bool client_timeout = false;
  SteadyTime cancel_started;
  tcp::socket* current = nullptr;

  void abort() {
    if (current != nullptr) {
      ErrorCode ignored;
      current->cancel(ignored);
      current->close(ignored);
    }
  }
};

class TransportImpl final : public Transport {
 public:
  explicit TransportImpl(TransportSettings s) : settings_(std::move(s)), work_(io_.get_executor()) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
    if (settings_.roots == Roots::kSystem) {
      SSL_CTX_set_default_verify_paths(ctx_);
    } else {
      X509_STORE* store = X509_STORE_new();
      BIO* bio =
          BIO_new_mem_buf(settings_.roots_pem.data(), static_cast<int>(settings_.roots_pem.size()));
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      ERR_clear_error();
      BIO_free(bio);
      SSL_CTX_set_cert_store(ctx_, store);
    }
    rtprof::noteThreadCreate();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~TransportImpl() override {
    asio::post(io_, [this] { idle_.clear(); });
    work_.reset();
    io_.stop();
    thread_.join();
    idle_.clear();
    SSL_CTX_free(ctx_);
  }

  Result<Response> roundTrip(const Request& request) override {
    auto call = std::make_shared<Call>();
    Waiter waiter;
    {
      std::lock_guard<bm::Mutex> lock(call->mu);
      call->waiter = &waiter;
    }
    if (request.cancel != nullptr) {
      const_cast<Done*>(request.cancel)->addWaiter(&waiter);
    }
    asio::co_spawn(io_, run(request, call), asio::detached);
    bool cancel_sent = false;
    while (true) {
      {
        std::lock_guard<bm::Mutex> lock(call->mu);
        if (call->finished) {
          call->waiter = nullptr;
          break;
        }
      }
      if (!cancel_sent && request.cancel != nullptr && request.cancel->isClosed()) {
        cancel_sent = true;
        asio::post(io_, [call] {
          call->cancelled = true;
          call->abort();
        });
      }
      waiter.waitUntil(std::nullopt);
    }
    if (request.cancel != nullptr) {
      const_cast<Done*>(request.cancel)->removeWaiter(&waiter);
    }
    return std::move(*call->result);
  }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::unique_ptr<asio::steady_timer> timer;
  };

  Awaitable<void> run(Request req, std::shared_ptr<Call> call) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Deadline> whole;
    if (req.deadline) {
      whole.emplace(ex, *req.deadline, [this, call, uri = req.url.requestURI()] {
        call->deadline_hit = true;
        call->cancel_started = SteadyClock::now();
        if (settings_.log_cancellations) {
          log::Warnf("Cancelling request with uri {}", text::Q(uri));
        }
        call->abort();
      });
    }
    Result<Response> result = co_await exchange(req, *call);
    if (call->deadline_hit && settings_.log_cancellations) {
      log::Warnf("Request with uri {} successfully cancelled after {}",
                 text::Q(req.url.requestURI()), text::D{SteadyClock::now() - call->cancel_started});
    }
    std::lock_guard<bm::Mutex> lock(call->mu);
    call->result = std::move(result);
    call->finished = true;
    if (call->waiter != nullptr) {
      call->waiter->notify();
    }
  }

  std::string poolKey(const URL& target, const std::optional<URL>& proxy) const {
    std::string port = target.port().empty() ? defaultPort(target.scheme) : target.port();
    return target.scheme + "|" + joinHostPort(target.hostname(), port) + "|" +
           (proxy ? proxy->str() : "");
  }

  Error failed(const Call& call, const std::string& cause, bool headers_read) const {
    if (call.cancelled) {
      return Error("context canceled");
    }
    if (call.deadline_hit) {
      return Error(std::string("context deadline exceeded") +
                   (call.client_timeout
                        ? (headers_read ? " (Client.Timeout exceeded while reading body)"
                                        : " (Client.Timeout exceeded while awaiting "
                                          "headers)")
                        : ""));
    }
    return Error(cause);
  }

  Awaitable<Result<Response>> exchange(const Request& req, Call& call) {
    call.client_timeout = req.deadline_is_client_timeout;
    if (req.url.scheme != "http" && req.url.scheme != "https") {
      co_return Err(fmt::format("unsupported protocol scheme {}", text::Quote(req.url.scheme)));
    }
    if (req.url.host.empty()) {
      co_return Err("http: no Host in request URL");
    }
    std::optional<URL> proxy;
    if (settings_.proxy) {
      auto p = settings_.proxy(req.url);
      if (!p) {
        co_return Err(p.error());
      }
      proxy = std::move(*p);
    }
    std::string key = poolKey(req.url, proxy);
    bool idempotent = req.method == "GET" || req.method == "HEAD";
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> conn = attempt == 0 ? takeIdle(key) : nullptr;
      if (!conn) {
        auto made = co_await connect(req, proxy, call);
        if (!made) {
          co_return Err(failed(call, made.error().text(), false));
        }
        conn = std::move(*made);
      }
      bool answered = false;
      bool reused = conn->reused;
      auto res = co_await send(req, conn, key, call, answered);
      if (!res && reused && idempotent && !answered && !call.cancelled && !call.deadline_hit &&
          attempt == 0) {
        continue;  // the server closed the pooled connection: once more on a new one
      }
      call.current = nullptr;
      co_return res;
    }
  }

  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      Idle idle = std::move(it->second.back());
      it->second.pop_back();
      idle.timer->cancel();
      if (peerSpoke(idle.conn->stream->socket())) {
        continue;  // closed by the peer (or speaking out of turn): drop it
      }
      idle.conn->reused = true;
      return std::move(idle.conn);
    }
    return nullptr;
  }

  void putIdle(const std::string& key, std::unique_ptr<Conn> conn) {
    auto& list = idle_[key];
    if (list.size() >= settings_.max_idle_per_host) {
      return;  // dropped: closes the connection
    }
    Idle idle;
    uint64_t id = conn->id;
    idle.conn = std::move(conn);
    idle.timer = std::make_unique<asio::steady_timer>(io_);
    idle.timer->expires_after(settings_.idle_timeout);
    idle.timer->async_wait([this, key, id](const ErrorCode& ec) {
      if (ec) {
        return;
      }
      auto it = idle_.find(key);
      if (it == idle_.end()) {
        return;
      }
      auto& l = it->second;
      for (auto i = l.begin(); i != l.end(); ++i) {
        if (i->conn->id == id) {
          l.erase(i);
          break;
        }
      }
    });
    list.push_back(std::move(idle));
  }

  Awaitable<Result<tcp::socket>> dial(const std::string& addr, SteadyTime deadline) {
    if (settings_.dialer) {
      co_return co_await settings_.dialer->Dial("tcp", addr, deadline);
    }
    co_return co_await xnet::Dial("tcp", addr, settings_.dial_timeout, Duration(0), deadline);
  }

  Awaitable<Result<std::unique_ptr<Stream>>> addTls(std::unique_ptr<Stream> next,
                                                    const std::string& host, Call& call) {
    auto ex = co_await asio::this_coro::executor;
    auto tls = std::make_unique<TlsStream>(std::move(next), ctx_);
    if (!tls->configure(host, settings_.skip_verify)) {
      co_return Err("tls: cannot set the name to verify: " + host);
    }
    tcp::socket& sock = tls->socket();
    call.current = &sock;
    Deadline limit(ex, SteadyClock::now() + settings_.tls_handshake_timeout,
                   [&call] { call.abort(); });
    ErrorCode ec;
    co_await tls->handshake(ec);
    if (ec) {
      if (limit.fired()) {
        co_return Err("net/http: TLS handshake timeout");
      }
      if (ec == kTlsFailure) {
        co_return Err(tls->failure());
      }
      co_return Err(ec == asio::error::eof ? std::string("EOF") : ioErrorText(ec, false));
    }
    co_return std::unique_ptr<Stream>(std::move(tls));
  }

  Awaitable<Result<std::unique_ptr<Conn>>> connect(const Request& req,
                                                   const std::optional<URL>& proxy, Call& call) {
    SteadyTime deadline = req.deadline.value_or(SteadyTime::max());
    auto conn = std::make_unique<Conn>();
    conn->id = ++next_id_;
    std::string target_port = req.url.port().empty() ? defaultPort(req.url.scheme) : req.url.port();
    std::string target = joinHostPort(req.url.hostname(), target_port);
    bool https = req.url.scheme == "https";

    if (proxy && proxy->scheme == "socks5") {
      auto socks = proxy::FromURL(&*proxy, settings_.dialer ? settings_.dialer : proxy::Direct());
      if (!socks) {
        co_return Err("proxyconnect tcp: " + socks.error().text());
      }
      auto sock = co_await (*socks)->Dial("tcp", target, deadline);
      if (!sock) {
        co_return Err("socks connect tcp " + target + ": " + sock.error().text());
      }
      conn->stream = std::make_unique<TcpStream>(std::move(*sock));
    } else if (proxy) {
      std::string pport = proxy->port().empty() ? defaultPort(proxy->scheme) : proxy->port();
      auto sock = co_await dial(joinHostPort(proxy->hostname(), pport), deadline);
      if (!sock) {
        co_return Err("proxyconnect tcp: " + sock.error().text());
      }
      conn->stream = std::make_unique<TcpStream>(std::move(*sock));
      call.current = &conn->stream->socket();
      if (call.cancelled || call.deadline_hit) {
        co_return Err("canceled");
      }
      if (proxy->scheme == "https") {
        auto tls = co_await addTls(std::move(conn->stream), proxy->hostname(), call);
        if (!tls) {
          co_return Err("proxyconnect tcp: " + tls.error().text());
        }
        conn->stream = std::move(*tls);
      }
      if (!https) {
        conn->absolute_form = true;
        conn->proxy_auth = basicAuth(*proxy);
        co_return std::move(conn);
      }
      // A tunnel to the target.
      std::string connect_req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
      if (std::string auth = basicAuth(*proxy); !auth.empty()) {
        connect_req += "Proxy-Authorization: " + auth + "\r\n";
      }
      connect_req += "\r\n";
      ErrorCode ec;
      co_await conn->stream->writeAll(connect_req, ec);
      if (ec) {
        co_return Err(streamError(*conn->stream, ec));
      }
      AnswerReader reader(/*head=*/true, 0);
      auto head = co_await readAnswer(*conn, reader, nullptr);
      if (!head) {
        co_return Err(head.error());
      }
      if (reader.response().status_code != 200) {
        const std::string& status = reader.response().status;
        size_t sp = status.find(' ');
        co_return Err(sp == std::string::npos ? std::string("unknown status code")
                                              : status.substr(sp + 1));
      }
    } else {
      auto sock = co_await dial(target, deadline);
      if (!sock) {
        co_return Err(sock.error());
      }
      conn->stream = std::make_unique<TcpStream>(std::move(*sock));
    }
    call.current = &conn->stream->socket();
    if (call.cancelled || call.deadline_hit) {
      co_return Err("canceled");
    }
    if (https) {
      auto tls = co_await addTls(std::move(conn->stream), req.url.hostname(), call);
      if (!tls) {
        co_return Err(tls.error());
      }
      conn->stream = std::move(*tls);
      call.current = &conn->stream->socket();
    }
    co_return std::move(conn);
  }

  static std::string streamError(const Stream& s, const ErrorCode& ec, bool partial = false) {
    if (ec == kTlsFailure) {
      return s.failure();
    }
    return ioErrorText(ec, false, partial);
  }

  // Feeds the reader until it is done; `started` is set once any byte of the answer arrived.
  Awaitable<Status> readAnswer(Conn& conn, AnswerReader& reader, bool* started) {
    char buf[16384];
    while (true) {
      if (!conn.buffered.empty()) {
        size_t used = 0;
        auto st = reader.feed(conn.buffered, used);
        conn.buffered.erase(0, used);
        if (!st) {
          co_return st;
        }
        if (reader.done()) {
          co_return Ok();
        }
        if (used > 0 && !conn.buffered.empty()) {
          continue;
        }
      }
      ErrorCode ec;
      size_t n = co_await conn.stream->readSome(buf, sizeof buf, ec);
      if (n > 0) {
        if (started != nullptr) {
          *started = true;
        }
        conn.buffered.append(buf, n);
        continue;
      }
      if (ec == asio::error::eof) {
        auto st = reader.feedEof();
        if (!st) {
          co_return st;
        }
        co_return Ok();
      }
      co_return Err(streamError(*conn.stream, ec));
    }
  }

  Awaitable<Result<Response>> send(const Request& req, std::unique_ptr<Conn>& conn_ptr,
                                   const std::string& key, Call& call, bool& answered) {
    auto ex = co_await asio::this_coro::executor;
    Conn& conn = *conn_ptr;
    call.current = &conn.stream->socket();
    std::string wire = serializeRequest(req, conn.absolute_form, conn.proxy_auth);
    ErrorCode ec;
    co_await conn.stream->writeAll(wire, ec);
    if (ec) {
      co_return Err(failed(call, streamError(*conn.stream, ec), false));
    }
    bool head = req.method == "HEAD";
    AnswerReader reader(head, req.body_limit);
    Status st;
    {
      Deadline header_limit(ex, SteadyClock::now() + settings_.response_header_timeout,
                            [&call] { call.abort(); });
      // Only the header phase has this limit: it ends when the reader has the header.
      reader.onHeader([&header_limit] { header_limit.disarm(); });
      st = co_await readAnswer(conn, reader, &answered);
      if (!st && header_limit.fired() && !reader.headerDone()) {
        co_return Err(failed(call, "net/http: timeout awaiting response headers", false));
      }
    }
    if (!st) {
      co_return Err(failed(call, st.error().text(), reader.headerDone()));
    }
    Response resp = reader.take();
    resp.connection_id = conn.id;
    bool close_asked = !reader.keepAlive() ||
                       text::toLowerAscii(headerValue(req.headers, "Connection")) == "close";
    call.current = nullptr;
    if (!close_asked && conn.buffered.empty() && !call.cancelled && !call.deadline_hit) {
      putIdle(key, std::move(conn_ptr));
    }
    co_return resp;
  }

  TransportSettings settings_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  SSL_CTX* ctx_ = nullptr;
  std::map<std::string, std::deque<Idle>> idle_;
  uint64_t next_id_ = 0;
};

}  // namespace

std::shared_ptr<Transport> makeTransport(TransportSettings settings) {
  return std::make_shared<TransportImpl>(std::move(settings));
}

namespace {
bm::Mutex defaults_mu;
std::shared_ptr<Transport> default_transport;
std::shared_ptr<const Client> default_client;
}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard<bm::Mutex> lock(defaults_mu);
  if (!default_transport) {
    TransportSettings s;
    auto rule = std::make_shared<EnvProxyRule>(EnvProxyRule::fromEnviron(processEnviron()));
    s.proxy = [rule](const URL& u) { return rule->proxyFor(u); };
    default_transport = makeTransport(std::move(s));
  }
  return default_transport;
}

void SetDefaultTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard<bm::Mutex> lock(defaults_mu);
  default_transport = std::move(transport);
}

std::shared_ptr<const Client> DefaultClient() {
  std::lock_guard<bm::Mutex> lock(defaults_mu);
  if (!default_client) {
    default_client = std::make_shared<Client>();
  }
  return default_client;
}

void SetDefaultClient(std::shared_ptr<const Client> client) {
  std::lock_guard<bm::Mutex> lock(defaults_mu);
  default_client = std::move(client);
}

Result<Response> Client::Do(Request request) const {
  if (timeout_ > Duration(0)) {
    SteadyTime at = SteadyClock::now() + timeout_;
    if (!request.deadline || at < *request.deadline) {
      request.deadline = at;
      request.deadline_is_client_timeout = true;
    }
  }
  std::shared_ptr<Transport> t = transport_ ? transport_ : DefaultTransport();
  auto resp = t->roundTrip(request);
  if (!resp) {
    return Err(fmt::format("{} {}: {}", methodWord(request.method),
                           text::Quote(request.url.redacted()), resp.error().text()));
  }
  return resp;
}

}  // namespace bm::xnet::http
