#include "xnet/dial.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/text/duration.h"
#include "core/text/errno.h"
#include "log/log.h"
#include "xnet/ip.h"
#include "xnet/url.h"

namespace bm::xnet {

std::string ioErrorText(const ErrorCode& ec, bool timed_out, bool partial) {
  if (timed_out) {
    return "i/o timeout";
  }
  if (ec == asio::error::eof) {
    return partial ? "unexpected EOF" : "EOF";
  }
  if (ec.category() == boost::system::system_category()) {
    return text::ErrnoText(ec.value());
  }
  return ec.message();
}

Awaitable<std::string> readFull(tcp::socket& sock, std::span<char> buf, SteadyTime at) {
  Deadline dl(sock.get_executor(), at, [&sock] {
    ErrorCode ignored;
    sock.cancel(ignored);
  });
  ErrorCode ec;
  size_t n = co_await asio::async_read(sock, asio::buffer(buf.data(), buf.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    co_return "";
  }
  co_return ioErrorText(ec, dl.fired(), n > 0);
}

Awaitable<std::string> writeAll(tcp::socket& sock, std::string_view data, SteadyTime at) {
  Deadline dl(sock.get_executor(), at, [&sock] {
    ErrorCode ignored;
    sock.cancel(ignored);
  });
  ErrorCode ec;
  co_await asio::async_write(sock, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    co_return "";
  }
  co_return ioErrorText(ec, dl.fired());
}

namespace {

void setKeepAlive(tcp::socket& sock, Duration dial_timeout) {
  auto period = dial_timeout * 3 / 4;
  int secs = static_cast<int>((period.count() + 999'999'999) / 1'000'000'000);
  if (secs < 1) {
    secs = 1;
  }
  int fd = sock.native_handle();
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);  // best effort, as Go
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Awaitable<Result<tcp::socket>> dialOnce(const std::string& network, const std::string& address,
                                        SteadyTime at) {
  auto ex = co_await asio::this_coro::executor;
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Err(fmt::format("dial {} {}: unknown network {}", network, address, network));
  }
  auto hp = splitHostPort(address);
  if (!hp) {
    co_return Err(fmt::format("dial {}: {}", network, hp.error().text()));
  }
  auto port = parsePort(hp->port);
  if (!port) {
    co_return Err(fmt::format("dial {}: address {}: invalid port", network, address));
  }
  std::vector<tcp::endpoint> endpoints;
  if (auto ip = parseIP(hp->host)) {
    IP u = ip->unmap();
    if (u.is4()) {
      asio::ip::address_v4::bytes_type b;
      std::copy(u.bytes().begin(), u.bytes().end(), b.begin());
      endpoints.emplace_back(asio::ip::address_v4(b), *port);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy(u.bytes().begin(), u.bytes().end(), b.begin());
      endpoints.emplace_back(asio::ip::address_v6(b), *port);
    }
  } else {
    tcp::resolver resolver(ex);
    Deadline dl(ex, at, [&resolver] { resolver.cancel(); });
    ErrorCode ec;
    auto results = co_await resolver.async_resolve(hp->host, hp->port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (dl.fired()) {
      co_return Err(fmt::format("dial {}: lookup {}: i/o timeout", network, hp->host));
    }
    if (ec) {
      co_return Err(fmt::format("dial {}: lookup {}: no such host", network, hp->host));
    }
    for (const auto& r : results) {
      bool v4 = r.endpoint().address().is_v4();
      if ((network == "tcp4" && !v4) || (network == "tcp6" && v4)) {
        continue;
      }
      endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) {
      co_return Err(
          fmt::format("dial {}: lookup {}: no suitable address found", network, hp->host));
    }
  }
  std::string first_error;
  for (const auto& ep : endpoints) {
    tcp::socket sock(ex);
    ErrorCode ec;
    sock.open(ep.protocol(), ec);
    if (ec) {
      if (first_error.empty()) {
        first_error =
            fmt::format("dial {} {}: socket: {}", network, formatAddr(ep), ioErrorText(ec, false));
      }
      continue;
    }
    Deadline dl(ex, at, [&sock] {
      ErrorCode ignored;
      sock.cancel(ignored);
    });
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_return std::move(sock);
    }
    std::string why = dl.fired() ? "i/o timeout" : "connect: " + ioErrorText(ec, false);
    if (first_error.empty()) {
      first_error = fmt::format("dial {} {}: {}", network, formatAddr(ep), why);
    }
    if (dl.fired()) {
      break;
    }
  }
  co_return Err(first_error);
}

}  // namespace

std::string formatAddr(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return formatIPPort(std::span<const uint8_t>(b.data(), b.size()), ep.port()).str();
  }
  auto b = a.to_v6().to_bytes();
  return formatIPPort(std::span<const uint8_t>(b.data(), b.size()), ep.port()).str();
}

Awaitable<Result<tcp::socket>> Dial(std::string network, std::string address, Duration dial_timeout,
                                    Duration rw_timeout, std::optional<SteadyTime> deadline) {
  SteadyTime at = SteadyClock::now() + dial_timeout;
  if (deadline && *deadline < at) {
    at = *deadline;
  }
  auto conn = co_await dialOnce(network, address, at);
  if (!conn) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", true, network, address,
                text::D{dial_timeout}, text::D{rw_timeout}, conn.error().text());
    co_return conn;
  }
  setKeepAlive(*conn, dial_timeout);
  co_return conn;
}

}  // namespace bm::xnet
