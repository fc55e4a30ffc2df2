// The agent's HTTP client layer: requests and answers as plain values, the `Transport` that sends
// them (HTTP/1.1 over the agent's own dialers, TLS with SNI and host-name verification, HTTP and
// HTTPS proxies per request, a small pool of idle connections, every time-out a timer), the
// replaceable process-wide default transport, and `Client`, which bounds a whole exchange and
// writes its errors as Go's http.Client does (`Post "<url>": <cause>`).
//
// A transport runs one io_context on one thread of its own; roundTrip blocks its caller until the
// answer's body has been read (or dropped past its limit) and may be called from any thread at
// once. Responses own their bytes. Asio, Beast and OpenSSL stay inside transport.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/done.h"
#include "core/base/result.h"
#include "core/base/time.h"
#include "xnet/url.h"

namespace bm::xnet {
class Dialer;
}

namespace bm::xnet::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first header named `name` (ASCII case-insensitive), empty when none.
std::string headerValue(const Headers& headers, std::string_view name);

inline constexpr size_t kDefaultBodyLimit = 16 << 20;

struct Request {
  std::string method = "GET";
  URL url;
  Headers headers;
  std::string body;
  // The whole exchange, answer body included, ends by this time.
  std::optional<SteadyTime> deadline;
  // Set by Client: the deadline is the client's time-out (for the error's words).
  bool deadline_is_client_timeout = false;
  // Closing it cancels the request ("context canceled").
  const Done* cancel = nullptr;
  // Bytes of the answer body kept in memory; the rest is read, counted and dropped.
  size_t body_limit = kDefaultBodyLimit;
};

struct Response {
  int status_code = 0;
  std::string status;      // "404 Not Found"
  Headers headers;         // in the order received
  std::string body;        // at most the request's body_limit bytes (after decompression)
  uint64_t body_size = 0;  // the whole body's length
  std::optional<uint64_t> content_length;  // unknown for chunked, close-delimited, gzip
  // The id of the connection that carried the exchange (counts from 1 within a transport).
  uint64_t connection_id = 0;

  bool truncated() const { return body_size > body.size(); }
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and reads its answer. Errors are the cause alone ("dial tcp ...: connect:
  // connection refused", "net/http: TLS handshake timeout"); Client adds the method and URL.
  virtual Result<Response> roundTrip(const Request& request) = 0;
};

enum class Roots {
  kSystem,  // the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured)
  kPem,     // exactly the certificates of `roots_pem`
};

struct TransportSettings {
  Duration dial_timeout = std::chrono::seconds(30);
  Duration tls_handshake_timeout = std::chrono::seconds(15);
  Duration response_header_timeout = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::seconds(180);
  Roots roots = Roots::kSystem;
  std::string roots_pem;
  // Accept any certificate and any host name.
  bool skip_verify = false;
  // The proxy for a request (nothing: direct); null means no proxy at all.
  std::function<Result<std::optional<URL>>(const URL&)> proxy;
  // The dial function for every connection; null: a direct dial under dial_timeout.
  std::shared_ptr<const Dialer> dialer;
  // Write the cancellation warnings when a request's deadline expires.
  bool log_cancellations = true;
  // Idle connections kept per destination.
  size_t max_idle_per_host = 2;
};

// A transport of its own. Trusted roots that cannot be loaded make every TLS request fail.
std::shared_ptr<Transport> makeTransport(TransportSettings settings);

// The process-wide default transport, read at each request. Until set it is a transport with the
// settings' defaults, direct dialling, the system's roots and the environment's proxy rule.
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> transport);

// Go's http.Client: one exchange bounded by the time-out, redirects never followed.
class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport = nullptr,
                  Duration timeout = std::chrono::seconds(60))
      : transport_(std::move(transport)), timeout_(timeout) {}

  // Errors read `Post "<url with the password as xxxxx>": <cause>`.
  Result<Response> Do(Request request) const;

  Duration timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  Duration timeout_;
};

// The process-wide default client (60 s, the default transport at request time).
std::shared_ptr<const Client> DefaultClient();
void SetDefaultClient(std::shared_ptr<const Client> client);

// Go's form of a method in a url.Error: "Post", "Get".
std::string methodWord(std::string_view method);

}  // namespace bm::xnet::http
