// Address-and-port item texts of the server bindings: the canonical item form ("10.0.0.5:6379",
// "[::1]:6379"), the split of a host-name item, and its resolution to every address of the host.
//
// Plain functions; any thread. GetOrResolveBindStr asks the system resolver (getaddrinfo), which
// may block on DNS: never call it on the capture path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "xnet/ip.h"

namespace bm::xnet {

// An address text, optionally in square brackets, as an IP: an IPv4 address or an IPv4-mapped IPv6
// address gives the 4-byte form, any other IPv6 address the 16-byte form. Nothing when the text is
// shorter than two characters, has an unclosed '[', or is no address.
std::optional<IP> GetIP(std::string_view text);

// The text of GetIP's address ("10.0.0.5", "::1"), or the empty text.
std::string GetIPStr(std::string_view text);

// An item text as its address and port. The short forms "0:port" (the IPv6 unspecified address) and
// three-character items are allowed when `allow_short` is set.
struct AddrPort {
  IP ip;
  uint16_t port = 0;
};
std::optional<AddrPort> parseAddrPort(std::string_view item, bool allow_short);

// The canonical text of an item: "a.b.c.d:port" or "[v6]:port" ("0:6379" gives "[::]:6379",
// "[::ffff:10.0.0.5]:80" gives "10.0.0.5:80"); the empty text when the item is no address and port.
std::string GetBindStr(std::string_view item);

// A host-name item split into host and port: the item holds none of ' ', ',', '@' and '!', its last
// ':' is neither its first nor its last character, the host loses one leading '[' and one trailing
// ']' and must then be non-empty without brackets, and the port must parse. Otherwise the host is
// empty.
struct BindHostPort {
  std::string host;
  uint16_t port = 0;
};
BindHostPort SplitHostAndPort(std::string_view item);

// Resolves a host name to its addresses in the resolver's order, or an error.
using HostResolver = std::function<Result<std::vector<IP>>(const std::string& host)>;

// The system resolver: getaddrinfo for stream sockets of either family, one entry per address.
Result<std::vector<IP>> resolveHost(const std::string& host);

// The canonical item when the item is an address and port; otherwise every address the host name
// resolves to, with the item's port, in the resolver's order. Empty when the item is neither or the
// resolution fails.
std::vector<std::string> GetOrResolveBindStr(std::string_view item);
std::vector<std::string> GetOrResolveBindStr(std::string_view item, const HostResolver& resolver);

}  // namespace bm::xnet
