#include "xnet/bindstr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace bm::xnet {
namespace {

// The pieces of `s` split at every `sep`, as Go's strings.Split: at most `max` are stored, and the
// answer is the number of pieces there are.
size_t splitAt(std::string_view s, std::string_view sep, std::string_view* pieces, size_t max) {
  size_t n = 0;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    std::string_view piece = s.substr(start, at == std::string_view::npos ? at : at - start);
    if (n < max) {
      pieces[n] = piece;
    }
    ++n;
    if (at == std::string_view::npos) {
      return n;
    }
    start = at + sep.size();
  }
}

std::optional<AddrPort> withPort(std::optional<IP> ip, std::string_view port_text) {
  std::optional<uint16_t> port = parsePort(port_text);
  if (!ip || !port) {
    return std::nullopt;
  }
  return AddrPort{*ip, *port};
}

}  // namespace

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) {
    return std::nullopt;
  }
  if (text.front() == '[') {
    if (text.back() != ']') {
      return std::nullopt;
    }
    text = text.substr(1, text.size() - 2);
  }
  std::optional<IP> ip = parseIP(text);
  if (!ip) {
    return std::nullopt;
  }
  return ip->unmap();
}

std::string GetIPStr(std::string_view text) {
  std::optional<IP> ip = GetIP(text);
  return ip ? ip->str() : std::string();
}

std::optional<AddrPort> parseAddrPort(std::string_view s, bool allow_short) {
  if (s.size() < 4 && !(allow_short && s.size() == 3)) {
    return std::nullopt;
  }
  if (s.front() == '[') {
    std::string_view pieces[2];
    if (splitAt(s.substr(1), "]:", pieces, 2) != 2 || pieces[0].size() < 2 || pieces[1].empty()) {
      return std::nullopt;
    }
    // GetIP needs the brackets back only to strip them again; the piece has none.
    return withPort(GetIP(pieces[0]), pieces[1]);
  }
  std::string_view pieces[2];
  size_t n = splitAt(s, ":", pieces, 2);
  if (n == 2 && pieces[0].size() >= 7) {
    return withPort(GetIP(pieces[0]), pieces[1]);
  }
  if (n == 2 && allow_short && pieces[0] == "0" && !pieces[1].empty()) {
    return withPort(IP::v6Unspecified(), pieces[1]);
  }
  if (n > 2) {
    size_t last = s.rfind(':');
    return withPort(GetIP(s.substr(0, last)), s.substr(last + 1));
  }
  return std::nullopt;
}

std::string GetBindStr(std::string_view item) {
  std::optional<AddrPort> ap = parseAddrPort(item, true);
  if (!ap) {
    return {};
  }
  return formatIPPort(ap->ip, ap->port).str();
}

BindHostPort SplitHostAndPort(std::string_view item) {
  if (item.find_first_of(" ,@!") != std::string_view::npos) {
    return {};
  }
  size_t colon = item.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == item.size() - 1) {
    return {};
  }
  std::string_view host = item.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    host.remove_prefix(1);
  }
  if (!host.empty() && host.back() == ']') {
    host.remove_suffix(1);
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) {
    return {};
  }
  std::optional<uint16_t> port = parsePort(item.substr(colon + 1));
  if (!port) {
    return {};
  }
  return BindHostPort{std::string(host), *port};
}

Result<std::vector<IP>> resolveHost(const std::string& host) {
  if (host.find('\0') != std::string::npos) {
    return Err("lookup " + host + ": no such host");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Err("lookup " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  std::vector<IP> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IP ip;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = IP::fromBytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = IP::fromBytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16));
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) {
      out.push_back(ip);
    }
  }
  return out;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view item) {
  return GetOrResolveBindStr(item, resolveHost);
}

std::vector<std::string> GetOrResolveBindStr(std::string_view item, const HostResolver& resolver) {
  std::string literal = GetBindStr(item);
  if (!literal.empty()) {
    return {std::move(literal)};
  }
  BindHostPort hp = SplitHostAndPort(item);
  if (hp.host.empty()) {
    return {};
  }
  Result<std::vector<IP>> addrs = resolver(hp.host);
  if (!addrs) {
    return {};
  }
  std::vector<std::string> out;
  out.reserve(addrs->size());
  for (const IP& ip : *addrs) {
    // The address goes through its text, as any resolved address must parse to be used.
    std::optional<IP> parsed = ip.empty() ? std::nullopt : GetIP(ip.str());
    if (!parsed) {
      continue;
    }
    out.push_back(formatIPPort(*parsed, hp.port).str());
  }
  return out;
}

}  // namespace bm::xnet
