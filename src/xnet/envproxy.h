// The proxy rule of the environment, as Go's http.ProxyFromEnvironment applies it: HTTPS_PROXY
// (or https_proxy) for https URLs, HTTP_PROXY (or http_proxy) for http URLs, the hosts of NO_PROXY
// (or no_proxy) and loopback hosts direct. ALL_PROXY is not read here. A value that is not an
// http, https or socks5 URL is read as "http://" + the value; an unusable one is ignored.
//
// Built once from environment entries, then read-only: any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "xnet/ip.h"
#include "xnet/url.h"

namespace bm::xnet {

class EnvProxyRule {
 public:
  static EnvProxyRule fromEnviron(const Environ& env);

  // The proxy for a request URL, nothing for a direct connection, or the CGI refusal.
  Result<std::optional<URL>> proxyFor(const URL& request) const;

 private:
  struct IPMatch {
    IP ip;
    std::string port;
  };
  struct CIDRMatch {
    IP net;
    int bits = 0;
  };
  struct DomainMatch {
    std::string host;  // begins with '.'
    std::string port;
    bool match_host = false;
  };

  bool useProxy(const std::string& addr) const;

  std::optional<URL> http_proxy_;
  std::optional<URL> https_proxy_;
  bool cgi_ = false;
  bool all_direct_ = false;
  std::vector<IPMatch> ips_;
  std::vector<CIDRMatch> cidrs_;
  std::vector<DomainMatch> domains_;
};

// Go's net.ParseCIDR, as network address and prefix length (the address masked).
std::optional<std::pair<IP, int>> parseCIDR(std::string_view text);
// Whether `ip` lies inside the network.
bool cidrContains(const IP& net, int bits, const IP& ip);
// Go's IP.Equal: an IPv4 address equals its IPv4-mapped IPv6 form.
bool ipEqual(const IP& a, const IP& b);

}  // namespace bm::xnet
