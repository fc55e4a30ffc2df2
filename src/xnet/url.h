// URLs as the agent parses them: `proxy-uri`, the proxy variables of the environment, `api-uri`
// and the parameter store's endpoint. The rules and the error texts are those of Go's net/url, so
// an operator's text means the same here as in every other tool of the product; host-port helpers
// follow Go's net.SplitHostPort and JoinHostPort.
//
// Pure functions and plain values; any thread. Error texts quote the URL with its password shown
// as "xxxxx", so a parse error never carries a secret into a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace bm::xnet {

// User information of a URL, percent-decoded.
struct UserInfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "3128" of "localhost:3128"
  std::optional<UserInfo> user;
  std::string host;      // host or host:port, "[::1]:80" for IPv6, percent-decoded
  std::string path;      // percent-decoded
  std::string raw_path;  // the path as written (escaped), when it differs from `path`
  std::string raw_query;
  bool force_query = false;
  std::string fragment;

  // The host without port and brackets ("::1" of "[::1]:80").
  std::string hostname() const;
  // The port text, or empty when there is none.
  std::string port() const;
  // The path as it goes on the wire: `raw_path` when set, else `path` escaped.
  std::string escapedPath() const;
  // The request target of an origin-form request: the escaped path ("/" when empty) and the query.
  std::string requestURI() const;
  // The URL as text, and with the password replaced by "xxxxx".
  std::string str() const;
  std::string redacted() const;
};

// Go's url.Parse. Errors read `parse "<text>": <why>` with the password of <text> as "xxxxx".
Result<URL> parseURL(std::string_view text);

// Go's net.SplitHostPort: errors read "address <a>: missing port in address" and the like.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view hostport);

// Go's net.JoinHostPort: brackets around a host that holds a ':'.
std::string joinHostPort(std::string_view host, std::string_view port);

// The environment entries ("NAME=value") that environment readers take in place of the process's
// own, so tests never change the process environment.
using Environ = std::vector<std::string>;
// The process's environment as entries.
Environ processEnviron();
// The value of the first entry named `name` (as getenv), empty when there is none.
std::string getenvFrom(const Environ& env, std::string_view name);

}  // namespace bm::xnet
