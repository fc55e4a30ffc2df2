// Proxy dialers: a SOCKS5 client dialer from a URL (`FromURL`) or from the environment
// (`FromEnvironment`: SOCKS_SERVER, ALL_PROXY, all_proxy, with the bypass list of NO_PROXY or
// no_proxy), and `PerHost`, which sends the hosts of a bypass list to another dialer.
//
// Dialers are immutable once built (`AddFromString` runs only while a PerHost is being built) and
// dial from any number of requests at once. The component-wide direct dialer is set by the network
// set-up before anything here is asked for a dialer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "xnet/bypass.h"
#include "xnet/dial.h"
#include "xnet/ip.h"
#include "xnet/url.h"

namespace bm::xnet::proxy {

using xnet::Dialer;

struct Auth {
  std::string User;
  std::string Password;
};

// The component-wide direct dialer (a 30 s timeoutCapableDialer until set).
std::shared_ptr<const Dialer> Direct();
void SetDirect(std::shared_ptr<const Dialer> dialer);

// A SOCKS5 client dialer. Its whole exchange with the proxy, the connection to the proxy included,
// ends within the forward dialer's time-out (when it has one) and the caller's deadline, so a
// silent proxy fails with "i/o timeout" instead of holding the request.
class socks5 final : public Dialer {
 public:
  socks5(std::string user_name, std::string pass, std::string net, std::string proxy_addr,
         std::shared_ptr<const Dialer> fwd)
      : user(std::move(user_name)),
        password(std::move(pass)),
        network(std::move(net)),
        addr(std::move(proxy_addr)),
        forward(std::move(fwd)) {}

  Awaitable<Result<tcp::socket>> Dial(std::string net, std::string address,
                                      SteadyTime deadline) const override;

  const std::string user;
  const std::string password;
  const std::string network;
  const std::string addr;
  const std::shared_ptr<const Dialer> forward;
};

class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<const Dialer> default_dialer, std::shared_ptr<const Dialer> bypass_dialer)
      : def(std::move(default_dialer)), bypass(std::move(bypass_dialer)) {}

  // Adds the entries of a comma-separated list to the bypass list (BypassList::AddFromString).
  void AddFromString(std::string_view list) { bypassList.AddFromString(list); }

  // The dialer for a host (no port): bypass for listed hosts, else def.
  const std::shared_ptr<const Dialer>& dialerForRequest(std::string_view host) const {
    return bypassList.matches(host) ? bypass : def;
  }

  Awaitable<Result<tcp::socket>> Dial(std::string net, std::string address,
                                      SteadyTime deadline) const override;

  const std::shared_ptr<const Dialer> def;
  const std::shared_ptr<const Dialer> bypass;
  BypassList bypassList;
};

// A socks5 dialer for a socks5:// or socks:// URL; the port defaults to 1080. Errors: "proxy:
// invalid URL", "proxy: invalid Host <h>", "proxy: invalid port in <h>", "proxy: unknown scheme:
// <s>".
Result<std::shared_ptr<const Dialer>> FromURL(const URL* u, std::shared_ptr<const Dialer> forward);

// The SOCKS5 dialer that the environment names, or Direct() when none is usable.
std::shared_ptr<const Dialer> FromEnvironment(const Environ& env);

}  // namespace bm::xnet::proxy
