// Random texts through the URL parser, its text forms and the environment proxy rule.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xnet/envproxy.h"
#include "xnet/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto u = bm::xnet::parseURL(text);
  if (u) {
    (void)u->redacted();  // only checked for not crashing
    (void)u->requestURI();
    (void)u->hostname();
  } else if (text.find(':') != std::string::npos) {
    (void)u.error().text();
  }
  // The text split at its first newline: a NO_PROXY list and a request URL.
  size_t nl = text.find('\n');
  std::string no_proxy = text.substr(0, nl);
  std::string target = nl == std::string::npos ? "https://h/" : text.substr(nl + 1);
  bm::xnet::Environ env = {"HTTPS_PROXY=" + no_proxy, "HTTP_PROXY=p:1", "NO_PROXY=" + no_proxy};
  auto rule = bm::xnet::EnvProxyRule::fromEnviron(env);
  if (auto req = bm::xnet::parseURL(target)) {
    (void)rule.proxyFor(*req);
  }
  return 0;
}
