// The HTTP/1.1 bytes of one exchange: the request as it goes on the wire, and the reader that
// turns answer bytes into a Response (status line, headers up to 64 KiB, Content-Length, chunked
// and close-delimited bodies, gzip decoded on the fly, the body kept up to a limit and the rest
// counted). Works on plain bytes, so tests and the fuzz target need no socket.
//
// One reader per answer; not shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "xnet/http/http.h"

namespace bm::xnet::http {

inline constexpr uint32_t kMaxHeaderBytes = 64 << 10;

// The request line, Host (its port only when not the scheme's default), the caller's headers,
// Content-Length (0 for a POST, PUT or PATCH without body), Accept-Encoding: gzip when the caller
// set none (not for HEAD), and the body. `absolute_form` writes the whole URL as the target, for an
// http URL through a proxy, with `proxy_auth` as Proxy-Authorization when not empty.
std::string serializeRequest(const Request& req, bool absolute_form, const std::string& proxy_auth);

class AnswerReader {
 public:
  // `head`: the answer has no body (HEAD, CONNECT). `body_limit`: bytes of body kept.
  AnswerReader(bool head, size_t body_limit);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Feeds bytes; `used` tells how many were consumed (the rest belongs to what follows the answer
  // or waits for more). Errors: `malformed HTTP response "<line>"`, the header limit, bad framing,
  // gzip data that does not decode.
  Status feed(std::string_view bytes, size_t& used);
  // The peer closed: ends a close-delimited body; "unexpected EOF" inside a framed body, "EOF"
  // before any byte of the answer.
  Status feedEof();

  bool headerDone() const;
  bool done() const;
  // Whether the connection may carry another exchange (HTTP/1.1 without "Connection: close", the
  // body framed).
  bool keepAlive() const;
  // Called once when the header is complete.
  void onHeader(std::function<void()> f);

  const Response& response() const;
  Response take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm::xnet::http
