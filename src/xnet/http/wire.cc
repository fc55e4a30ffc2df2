#include "xnet/http/wire.h"

#include <zlib.h>

#include <limits>
#include <utility>

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "core/text/ascii.h"
#include "core/text/quote.h"

namespace bm::xnet::http {

namespace beast = boost::beast;
using ErrorCode = boost::system::error_code;

std::string headerValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::equalFoldAscii(h.name, name)) {
      return h.value;
    }
  }
  return "";
}

std::string methodWord(std::string_view method) {
  if (method.empty()) {
    return "";
  }
  std::string out(1, method[0]);
  out += text::toLowerAscii(method.substr(1));
  return out;
}

std::string serializeRequest(const Request& req, bool absolute_form,
                             const std::string& proxy_auth) {
  const URL& u = req.url;
  std::string host = u.host;
  std::string def = u.scheme == "https" ? ":443" : ":80";
  if (host.size() > def.size() && host.compare(host.size() - def.size(), def.size(), def) == 0) {
    host.resize(host.size() - def.size());
  } else if (!host.empty() && host.back() == ':') {
    host.pop_back();
  }
  std::string out = req.method;
  out += ' ';
  if (absolute_form) {
    out += u.scheme + "://" + host;
  }
  out += u.requestURI();
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  bool has_ua = false;
  bool has_ae = false;
  bool has_range = false;
  for (const auto& h : req.headers) {
    if (text::equalFoldAscii(h.name, "Content-Length") || text::equalFoldAscii(h.name, "Host") ||
        text::equalFoldAscii(h.name, "Transfer-Encoding")) {
      continue;  // the transport writes these itself
    }
    has_ua = has_ua || text::equalFoldAscii(h.name, "User-Agent");
    has_ae = has_ae || text::equalFoldAscii(h.name, "Accept-Encoding");
    has_range = has_range || text::equalFoldAscii(h.name, "Range");
    // Header texts never carry line breaks onto the wire.
    std::string value = h.value;
    for (char& c : value) {
      if (c == '\r' || c == '\n') {
        c = ' ';
      }
    }
    out += h.name + ": " + value + "\r\n";
  }
  if (!has_ua) {
    out += "User-Agent: Go-http-client/1.1\r\n";
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  if (!proxy_auth.empty()) {
    out += "Proxy-Authorization: " + proxy_auth + "\r\n";
  }
  if (!has_ae && !has_range && req.method != "HEAD") {
    out += "Accept-Encoding: gzip\r\n";
  }
  out += "\r\n";
  out += req.body;
  return out;
}

namespace {

enum class ReadError { kGzip = 1, kHeaderLimit };

class Parser final : public beast::http::basic_parser<false> {
 public:
  Parser(Response& r, size_t limit) : resp_(r), limit_(limit) {}
  ~Parser() override {
    if (inflating_) {
      inflateEnd(&zs_);
    }
  }

  std::function<void()> on_header;
  std::string gzip_error;
  bool gzip = false;

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       ErrorCode&) override {}
  void on_response_impl(int code, beast::string_view reason, int, ErrorCode&) override {
    resp_.status_code = code;
    std::string r(reason.data(), reason.size());
    if (r.empty()) {
      auto std_reason = beast::http::obsolete_reason(static_cast<beast::http::status>(code));
      r.assign(std_reason.data(), std_reason.size());
      if (r == "<unknown-status>") {
        r.clear();
      }
    }
    resp_.status = std::to_string(code);
    if (!r.empty()) {
      resp_.status += " " + r;
    }
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     ErrorCode&) override {
    resp_.headers.push_back(
        {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(ErrorCode&) override {
    gzip = text::equalFoldAscii(headerValue(resp_.headers, "Content-Encoding"), "gzip");
    if (on_header) {
      on_header();
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode& ec) override {
    if (length && !chunked() && !gzip) {
      resp_.content_length = *length;
    }
    if (gzip) {
      zs_ = {};
      if (inflateInit2(&zs_, 15 + 16) != Z_OK) {
        gzip_error = "gzip: cannot start decoding";
        ec = make_error_code(boost::system::errc::io_error);
        return;
      }
      inflating_ = true;
    }
  }
  std::size_t on_body_impl(beast::string_view body, ErrorCode& ec) override {
    sink(std::string_view(body.data(), body.size()), ec);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode& ec) override {
    sink(std::string_view(body.data(), body.size()), ec);
    return body.size();
  }
  void on_finish_impl(ErrorCode& ec) override {
    if (inflating_ && !stream_end_ && compressed_ > 0) {
      gzip_error = "unexpected EOF";
      ec = make_error_code(boost::system::errc::io_error);
    }
  }

  void keep(const char* p, size_t n) {
    resp_.body_size += n;
    if (resp_.body.size() < limit_) {
      resp_.body.append(p, std::min(n, limit_ - resp_.body.size()));
    }
  }

  void sink(std::string_view in, ErrorCode& ec) {
    if (!inflating_) {
      keep(in.data(), in.size());
      return;
    }
    compressed_ += in.size();
    if (stream_end_) {
      return;  // bytes after the gzip stream are ignored
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char out[16384];
    while (zs_.avail_in > 0) {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      int r = inflate(&zs_, Z_NO_FLUSH);
      keep(out, sizeof out - zs_.avail_out);
      if (r == Z_STREAM_END) {
        stream_end_ = true;
        return;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) {
        gzip_error = zs_.total_out == 0 && r == Z_DATA_ERROR && zs_.msg != nullptr &&
                             std::string_view(zs_.msg) == "incorrect header check"
                         ? "gzip: invalid header"
                         : "flate: corrupt input";
        ec = make_error_code(boost::system::errc::io_error);
        return;
      }
      if (r == Z_BUF_ERROR && zs_.avail_out != 0) {
        return;
      }
    }
  }

  Response& resp_;
  size_t limit_;
  z_stream zs_{};
  bool inflating_ = false;
  bool stream_end_ = false;
  size_t compressed_ = 0;
};

}  // namespace

struct AnswerReader::Impl {
  Impl(bool head, size_t limit) : parser(resp, limit) {
    parser.header_limit(kMaxHeaderBytes);
    // Beast 1.74 compares the length with an unset limit as if it were 0: use the largest limit.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(true);
    parser.skip(head);
  }
  Response resp;
  Parser parser;
  bool any = false;
  std::string first_bytes;
};

AnswerReader::AnswerReader(bool head, size_t body_limit)
    : impl_(std::make_unique<Impl>(head, body_limit)) {}
AnswerReader::~AnswerReader() = default;

void AnswerReader::onHeader(std::function<void()> f) { impl_->parser.on_header = std::move(f); }
bool AnswerReader::headerDone() const { return impl_->parser.is_header_done(); }
bool AnswerReader::done() const { return impl_->parser.is_done(); }
bool AnswerReader::keepAlive() const {
  return impl_->parser.is_done() && impl_->parser.keep_alive() && !impl_->parser.need_eof();
}
const Response& AnswerReader::response() const { return impl_->resp; }
Response AnswerReader::take() { return std::move(impl_->resp); }

namespace {
Error parseFailure(const ErrorCode& ec, const Parser& p, const std::string& first) {
  if (!p.gzip_error.empty()) {
    return Error(p.gzip_error);
  }
  if (ec == beast::http::error::header_limit) {
    return Error(fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                             kMaxHeaderBytes));
  }
  if (!p.is_header_done()) {
    std::string line = first.substr(0, first.find("\r\n"));
    if (line.size() > 100) {
      line.resize(100);
    }
    return Error(fmt::format("malformed HTTP response {}", text::Quote(line)));
  }
  return Error("net/http: invalid body framing: " + ec.message());
}
}  // namespace

Status AnswerReader::feed(std::string_view bytes, size_t& used) {
  used = 0;
  if (!bytes.empty()) {
    impl_->any = true;
    if (impl_->first_bytes.size() < 128) {
      impl_->first_bytes.append(bytes.substr(0, 128 - impl_->first_bytes.size()));
    }
  }
  while (used < bytes.size() && !impl_->parser.is_done()) {
    ErrorCode ec;
    size_t n =
        impl_->parser.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == beast::http::error::need_more) {
      return Ok();
    }
    if (ec) {
      return Err(parseFailure(ec, impl_->parser, impl_->first_bytes));
    }
    if (n == 0) {
      break;
    }
  }
  return Ok();
}

Status AnswerReader::feedEof() {
  if (impl_->parser.is_done()) {
    return Ok();
  }
  if (!impl_->any) {
    return Err("EOF");
  }
  ErrorCode ec;
  impl_->parser.put_eof(ec);
  if (ec) {
    if (!impl_->parser.gzip_error.empty()) {
      return Err(impl_->parser.gzip_error);
    }
    return Err("unexpected EOF");
  }
  return Ok();
}

}  // namespace bm::xnet::http
