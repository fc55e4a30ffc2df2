#include "xnet/envproxy.h"

namespace bm::xnet {
namespace {

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && sp(s.back())) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

std::string getAny(const Environ& env, const char* upper, const char* low) {
  std::string v = getenvFrom(env, upper);
  if (v.empty()) {
    v = getenvFrom(env, low);
  }
  return v;
}

std::optional<URL> parseProxy(const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  auto u = parseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    if (auto again = parseURL("http://" + text)) {
      return *again;
    }
  }
  if (!u) {
    return std::nullopt;
  }
  return *u;
}

bool isLoopback(const IP& ip) {
  IP u = ip.unmap();
  if (u.is4()) {
    return u.bytes()[0] == 127;
  }
  auto b = u.bytes();
  for (size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) {
      return false;
    }
  }
  return b[15] == 1;
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "http") {
    return "80";
  }
  if (scheme == "https") {
    return "443";
  }
  if (scheme == "socks5") {
    return "1080";
  }
  return "";
}

}  // namespace

bool ipEqual(const IP& a, const IP& b) { return a.unmap() == b.unmap(); }

std::optional<std::pair<IP, int>> parseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  auto ip = parseIP(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  if (!ip || bits_text.empty() || bits_text.size() > 3) {
    return std::nullopt;
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    bits = bits * 10 + (c - '0');
  }
  // An IPv4 text gives a 4-byte address; a mapped IPv6 text stays 16 bytes wide.
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  IP net = v4 ? ip->unmap() : *ip;
  if (bits > static_cast<int>(net.size() * 8)) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> b{};
  auto src = net.bytes();
  for (size_t i = 0; i < src.size(); ++i) {
    int keep = std::min(8, std::max(0, bits - static_cast<int>(i) * 8));
    b[i] = static_cast<uint8_t>(src[i] & static_cast<uint8_t>(0xff00 >> keep));
  }
  return std::make_pair(IP::fromBytes({b.data(), src.size()}), bits);
}

bool cidrContains(const IP& net, int bits, const IP& ip) {
  IP x = ip;
  if (net.is4()) {
    x = ip.unmap();
    if (!x.is4()) {
      return false;
    }
  } else if (x.is4()) {
    // A 16-byte network holds an IPv4 address only in its mapped form.
    std::array<uint8_t, 16> m{};
    m[10] = m[11] = 0xff;
    std::copy(x.bytes().begin(), x.bytes().end(), m.begin() + 12);
    x = IP::fromBytes(m);
  }
  auto a = net.bytes();
  auto b = x.bytes();
  for (int i = 0; i < bits; ++i) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) {
      return false;
    }
  }
  return true;
}

EnvProxyRule EnvProxyRule::fromEnviron(const Environ& env) {
  EnvProxyRule r;
  r.http_proxy_ = parseProxy(getAny(env, "HTTP_PROXY", "http_proxy"));
  r.https_proxy_ = parseProxy(getAny(env, "HTTPS_PROXY", "https_proxy"));
  r.cgi_ = !getenvFrom(env, "REQUEST_METHOD").empty();
  std::string no_proxy = getAny(env, "NO_PROXY", "no_proxy");
  std::string_view rest = no_proxy;
  while (true) {
    size_t comma = rest.find(',');
    std::string p = lower(trimSpace(rest.substr(0, comma)));
    if (!p.empty()) {
      if (p == "*") {
        r.all_direct_ = true;
        break;
      }
      if (auto cidr = parseCIDR(p)) {
        r.cidrs_.push_back({cidr->first, cidr->second});
      } else {
        std::string phost = p;
        std::string pport;
        if (auto hp = splitHostPort(p)) {
          if (hp->host.empty()) {
            goto next;
          }
          phost = hp->host;
          pport = hp->port;
          if (phost.size() >= 2 && phost.front() == '[' && phost.back() == ']') {
            phost = phost.substr(1, phost.size() - 2);
          }
        }
        if (auto ip = parseIP(phost)) {
          r.ips_.push_back({*ip, pport});
        } else if (!phost.empty()) {
          if (phost.rfind("*.", 0) == 0) {
            phost = phost.substr(1);
          }
          bool match_host = false;
          if (phost[0] != '.') {
            match_host = true;
            phost = "." + phost;
          }
          r.domains_.push_back({phost, pport, match_host});
        }
      }
    }
  next:
    if (comma == std::string_view::npos) {
      break;
    }
    rest = rest.substr(comma + 1);
  }
  return r;
}

bool EnvProxyRule::useProxy(const std::string& addr) const {
  if (addr.empty()) {
    return true;
  }
  auto hp = splitHostPort(addr);
  if (!hp) {
    return false;
  }
  if (hp->host == "localhost") {
    return false;
  }
  auto ip = parseIP(hp->host);
  if (ip && isLoopback(*ip)) {
    return false;
  }
  if (all_direct_) {
    return false;
  }
  std::string host = lower(trimSpace(hp->host));
  if (ip) {
    for (const auto& m : cidrs_) {
      if (cidrContains(m.net, m.bits, *ip)) {
        return false;
      }
    }
    for (const auto& m : ips_) {
      if (ipEqual(m.ip, *ip) && (m.port.empty() || m.port == hp->port)) {
        return false;
      }
    }
  }
  for (const auto& m : domains_) {
    bool suffix = host.size() >= m.host.size() &&
                  host.compare(host.size() - m.host.size(), m.host.size(), m.host) == 0;
    if (suffix || (m.match_host && host == std::string_view(m.host).substr(1))) {
      if (m.port.empty() || m.port == hp->port) {
        return false;
      }
    }
  }
  return true;
}

Result<std::optional<URL>> EnvProxyRule::proxyFor(const URL& request) const {
  const std::optional<URL>* proxy = nullptr;
  if (request.scheme == "https") {
    proxy = &https_proxy_;
  } else if (request.scheme == "http") {
    proxy = &http_proxy_;
    if (http_proxy_ && cgi_) {
      return Err(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
  }
  if (proxy == nullptr || !*proxy) {
    return std::optional<URL>();
  }
  std::string port = request.port();
  if (port.empty()) {
    port = defaultPort(request.scheme);
  }
  if (!useProxy(joinHostPort(request.hostname(), port))) {
    return std::optional<URL>();
  }
  return *proxy;
}

}  // namespace bm::xnet
