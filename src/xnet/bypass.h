// The bypass list of a per-host proxy dialer, as Go's proxy.PerHost keeps it: the hosts that go to
// the bypass dialer instead of the proxy. Built from a comma-separated list (NO_PROXY's value),
// then read-only: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "xnet/ip.h"

namespace bm::xnet {

class BypassList {
 public:
  // Adds the entries of a comma-separated list, each trimmed of white space: a network when it
  // holds '/' ("10.0.0.0/8"; one that does not parse is skipped), an IP, a zone for "*.x.com"
  // (matching x.com and every name below it) and otherwise a host name ("x.com", and ".x.com" as
  // written). A zone or host loses one trailing '.'. Empty entries are skipped.
  void AddFromString(std::string_view list);

  // Whether a host (no port) is listed. An IP host matches the networks and IPs only; a name
  // matches a zone it ends with, or a listed name exactly (case included).
  bool matches(std::string_view host) const;

  struct Network {
    IP net;
    int bits = 0;
  };
  std::vector<Network> networks;
  std::vector<IP> ips;
  std::vector<std::string> zones;  // each with a leading '.'
  std::vector<std::string> hosts;
};

}  // namespace bm::xnet
