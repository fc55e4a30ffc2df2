// Dialling: the one `Dialer` interface that the HTTP transport and the proxy dialers share, the
// direct `Dial` with its time-out and keep-alive, and `timeoutCapableDialer`, the direct dialer
// handed to the proxy dialers as their way to reach a proxy.
//
// Dialers are immutable once built and may dial from several requests at once; each dial runs as a
// coroutine on the executor of the io_context thread that calls it.
#pragma once

#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/base/time.h"
#include "xnet/asio.h"

namespace bm::xnet {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to `address` ("host:port", an IPv6 host in brackets) over `network` ("tcp"), done or
  // failed before `deadline`. Host names are resolved by the dialer that reaches them.
  virtual Awaitable<Result<tcp::socket>> Dial(std::string network, std::string address,
                                              SteadyTime deadline) const = 0;
};

// Connects directly: the name is resolved, each address tried in turn, under the earlier of the
// dial time-out and `deadline`. Keep-alive probes start after three quarters of the dial time-out
// (in whole seconds, rounded up). No read or write deadline is set on the connection; `rw_timeout`
// only shows in the debug line "Dial(true, tcp, <addr>, 30s, 0s) failed: <error>" written on
// failure. Errors read as Go's: "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp 127.0.0.1:1: i/o timeout", "dial tcp: lookup <name>: no such host".
Awaitable<Result<tcp::socket>> Dial(std::string network, std::string address, Duration dial_timeout,
                                    Duration rw_timeout, std::optional<SteadyTime> deadline);

// "a.b.c.d:port" or "[v6]:port" of an endpoint.
std::string formatAddr(const tcp::endpoint& ep);

class timeoutCapableDialer final : public Dialer {
 public:
  timeoutCapableDialer(Duration dial_timeout, Duration rw_timeout)
      : dial_timeout_(dial_timeout), rw_timeout_(rw_timeout) {}

  Awaitable<Result<tcp::socket>> Dial(std::string network, std::string address,
                                      SteadyTime deadline) const override {
    return xnet::Dial(std::move(network), std::move(address), dial_timeout_, rw_timeout_, deadline);
  }
  Duration dialTimeout() const { return dial_timeout_; }

 private:
  Duration dial_timeout_;
  Duration rw_timeout_;
};

}  // namespace bm::xnet
