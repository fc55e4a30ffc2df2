#include "xnet/url.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "config/redact.h"
#include "core/text/quote.h"

extern char** environ;

namespace bm::xnet {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool shouldEscape(char c, Mode mode) {
  if (isAlnum(c)) {
    return false;
  }
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (shouldEscape(c, mode)) {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Err(fmt::format("invalid URL escape {}", text::Quote(bad)));
      }
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Err(fmt::format("invalid URL escape {}", text::Quote(s.substr(i, 3))));
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(c, mode)) {
      return Err(fmt::format("invalid character {} in host name", text::Quote(s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port[0] != ':') {
    return false;
  }
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) {
      continue;
    }
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      return Err("missing ']' in host");
    }
    std::string_view colon_port = host.substr(i + 1);
    if (!validOptionalPort(colon_port)) {
      return Err(fmt::format("invalid port {} after host", text::Quote(colon_port)));
    }
    // A zone ("%25eth0") inside the brackets keeps its own escaping rules.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) {
        return Err(h1.error());
      }
      auto h2 = unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) {
        return Err(h2.error());
      }
      auto h3 = unescape(host.substr(i), Mode::kHost);
      if (!h3) {
        return Err(h3.error());
      }
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!validOptionalPort(colon_port)) {
      return Err(fmt::format("invalid port {} after host", text::Quote(colon_port)));
    }
  }
  return unescape(host, Mode::kHost);
}

Status parseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) {
    return Err(host.error());
  }
  u.host = std::move(*host);
  if (at == std::string_view::npos) {
    return Ok();
  }
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) {
    return Err("net/url: invalid userinfo");
  }
  UserInfo user;
  size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!name) {
    return Err(name.error());
  }
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!pass) {
      return Err(pass.error());
    }
    user.password = std::move(*pass);
    user.has_password = true;
  }
  u.user = std::move(user);
  return Ok();
}

// Splits off a scheme: letters first, then letters, digits, '+', '-', '.', up to ':'.
Status getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return Err("missing protocol scheme");
      }
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Ok();
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return Ok();
}

Result<URL> parseNoFragment(std::string_view raw) {
  URL u;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Err("net/url: invalid control character in URL");
    }
  }
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (auto st = getScheme(raw, u.scheme, rest); !st) {
    return Err(st.error());
  }
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Err("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) {
      return Err(st.error());
    }
  }
  auto path = unescape(rest, Mode::kPath);
  if (!path) {
    return Err(path.error());
  }
  u.path = std::move(*path);
  if (escape(u.path, Mode::kPath) != rest) {
    u.raw_path = std::string(rest);
  }
  return u;
}

Error parseError(std::string_view text, const Error& why) {
  return Error(
      fmt::format("parse {}: {}", text::Quote(config::redactURLPassword(text)), why.text()));
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  if (size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

std::string URL::escapedPath() const {
  if (!raw_path.empty()) {
    return raw_path;
  }
  if (path == "*") {
    return "*";
  }
  return escape(path, Mode::kPath);
}

std::string URL::requestURI() const {
  std::string out;
  if (!opaque.empty()) {
    out = opaque;
    if (out.rfind("//", 0) == 0) {
      out = scheme + ":" + out;
    }
  } else {
    out = escapedPath();
    if (out.empty()) {
      out = "/";
    }
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

namespace {
std::string urlText(const URL& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!u.host.empty() || !u.path.empty() || u.user) {
        out += "//";
      }
      if (u.user) {
        out += escape(u.user->username, Mode::kUserPassword);
        if (u.user->has_password) {
          out += ':';
          out += redact ? std::string("xxxxx") : escape(u.user->password, Mode::kUserPassword);
        }
        out += '@';
      }
      out += escape(u.host, Mode::kHost);
    }
    std::string path = u.escapedPath();
    if (!path.empty() && path[0] != '/' && !u.host.empty()) {
      out += '/';
    }
    if (out.empty()) {
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) {
        out += "./";
      }
    }
    out += path;
  }
  if (u.force_query || !u.raw_query.empty()) {
    out += '?';
    out += u.raw_query;
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += escape(u.fragment, Mode::kFragment);
  }
  return out;
}
}  // namespace

std::string URL::str() const { return urlText(*this, false); }
std::string URL::redacted() const { return urlText(*this, true); }

Result<URL> parseURL(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  auto u = parseNoFragment(main);
  if (!u) {
    return Err(parseError(main, u.error()));
  }
  if (hash != std::string_view::npos) {
    auto frag = unescape(text.substr(hash + 1), Mode::kFragment);
    if (!frag) {
      return Err(parseError(text, frag.error()));
    }
    u->fragment = std::move(*frag);
  }
  return u;
}

Result<HostPort> splitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) { return Err(fmt::format("address {}: {}", hp, why)); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) {
    return addrErr("missing port in address");
  }
  size_t j = 0;
  size_t k = 0;
  HostPort out;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) {
      return addrErr("missing ']' in address");
    }
    if (end + 1 == hp.size()) {
      return addrErr("missing port in address");
    }
    if (end + 1 != i) {
      if (hp[end + 1] == ':') {
        return addrErr("too many colons in address");
      }
      return addrErr("missing port in address");
    }
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) {
      return addrErr("too many colons in address");
    }
  }
  if (hp.substr(j).find('[') != std::string_view::npos) {
    return addrErr("unexpected '[' in address");
  }
  if (hp.substr(k).find(']') != std::string_view::npos) {
    return addrErr("unexpected ']' in address");
  }
  out.port = std::string(hp.substr(i + 1));
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

Environ processEnviron() {
  Environ out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

std::string getenvFrom(const Environ& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry[name.size()] == '=' &&
        std::string_view(entry).substr(0, name.size()) == name) {
      return entry.substr(name.size() + 1);
    }
  }
  return "";
}

}  // namespace bm::xnet
