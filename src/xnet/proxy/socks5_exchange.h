// The client side of the SOCKS5 exchange (RFC 1928, with the user-name and password method of
// RFC 1929) as a state machine without I/O: it says what to write and how many bytes to read next,
// and checks what was read. The dialer drives it over a socket; tests and the fuzz target drive it
// over plain bytes. Error texts name the proxy's address as the dialer reports it.
//
// One exchange per connection; not shared between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace bm::xnet::proxy {

class Socks5Exchange {
 public:
  // Checks the target ("host:port") and makes the greeting. Errors: the split error of the target,
  // "proxy: failed to parse port number: <p>", "proxy: port number out of range: <p>".
  static Result<Socks5Exchange> begin(std::string user, std::string password,
                                      std::string proxy_addr, std::string_view target);

  // The bytes to write now (empty when nothing is due); taking them moves on to reading.
  std::string takeOutput();
  // How many bytes to read next; 0 once the exchange is done.
  size_t need() const;
  // Takes exactly need() bytes. An error ends the exchange: the connection must be closed.
  Status feed(std::string_view bytes);
  bool done() const { return stage_ == Stage::kDone; }

  // The error for a failed write of the bytes last taken, or a failed read of need() bytes, with
  // the cause in Go's words ("EOF", "unexpected EOF", "i/o timeout").
  Error writeError(std::string_view cause) const;
  Error readError(std::string_view cause) const;

 private:
  enum class Stage { kGreeting, kAuth, kConnect, kDomainLength, kAddress, kPort, kDone };
  enum class Written { kGreeting, kAuth, kConnect };

  Socks5Exchange() = default;
  Status makeConnectRequest();

  std::string user_;
  std::string password_;
  std::string addr_;
  std::string host_;
  uint16_t port_ = 0;
  std::string out_;
  Written written_ = Written::kGreeting;
  Stage stage_ = Stage::kGreeting;
  size_t address_len_ = 0;
};

}  // namespace bm::xnet::proxy
