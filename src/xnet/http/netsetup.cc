#include "xnet/http/netsetup.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "core/base/panic.h"
#include "log/log.h"
#include "xnet/dial.h"
#include "xnet/envproxy.h"
#include "xnet/proxy/proxy.h"

namespace bm::xnet {

http::TransportSettings netSetupSettings() {
  http::TransportSettings s;
  s.dial_timeout = std::chrono::seconds(30);
  s.tls_handshake_timeout = std::chrono::seconds(15);
  s.response_header_timeout = std::chrono::seconds(30);
  s.idle_timeout = std::chrono::seconds(180);
  return s;
}

size_t parseCaRootCerts(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  size_t n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  if (n == 0) {
    throw Panic("invalid PEM");
  }
  return n;
}

const std::string& loadCaRootCerts() {
  static std::once_flag once;
  static std::string pem;
  std::call_once(once, [] {
    pem = std::string(embeddedRootsPem());
    (void)parseCaRootCerts(pem);  // panics on a broken build; the count is not needed here
  });
  return pem;
}

Result<http::TransportSettings> netSetupTransportSettings(std::string_view proxy_text,
                                                          bool override_os_certs, bool skip_certs,
                                                          const Environ& env,
                                                          http::TransportSettings base) {
  http::TransportSettings s = std::move(base);
  s.skip_verify = skip_certs;
  s.log_cancellations = true;
  auto direct = std::make_shared<timeoutCapableDialer>(s.dial_timeout, Duration(0));
  proxy::SetDirect(direct);
  s.dialer = nullptr;
  s.proxy = nullptr;
  if (proxy_text == "auto") {
    auto d = proxy::FromEnvironment(env);
    if (d == proxy::Direct()) {
      auto rule = std::make_shared<EnvProxyRule>(EnvProxyRule::fromEnviron(env));
      s.proxy = [rule](const URL& u) { return rule->proxyFor(u); };
    } else {
      s.dialer = d;
    }
  } else if (!proxy_text.empty()) {
    auto u = parseURL(proxy_text);
    if (!u) {
      return Err(u.error());
    }
    if (u->scheme == "http" || u->scheme == "https") {
      URL proxy_url = *u;
      s.proxy = [proxy_url](const URL& req) -> Result<std::optional<URL>> {
        if (req.hostname().rfind("169.254.", 0) == 0) {
          return std::optional<URL>();
        }
        return std::optional<URL>(proxy_url);
      };
    } else if (u->scheme == "socks5" || u->scheme == "socks") {
      auto d = proxy::FromURL(&*u, direct);
      if (!d) {
        return Err(d.error());
      }
      s.dialer = *d;
    } else {
      return Err("unknown scheme " + u->scheme);
    }
  }
  if (override_os_certs) {
    s.roots = http::Roots::kPem;
    s.roots_pem = loadCaRootCerts();
  }
  return s;
}

Status NetSetup(std::string_view proxy_text, bool override_os_certs, bool skip_certs,
                const Environ& env, http::TransportSettings base) {
  auto s =
      netSetupTransportSettings(proxy_text, override_os_certs, skip_certs, env, std::move(base));
  if (!s) {
    return Err(s.error());
  }
  if (skip_certs) {
    log::Warnf(
        "skip-certs is set: certificates and host names of the API and its proxy are not "
        "verified");
  }
  http::SetDefaultTransport(http::makeTransport(std::move(*s)));
  http::SetDefaultClient(std::make_shared<http::Client>(nullptr, std::chrono::seconds(60)));
  return Ok();
}

Status NetSetup(std::string_view proxy_text, bool override_os_certs, bool skip_certs) {
  return NetSetup(proxy_text, override_os_certs, skip_certs, processEnviron(), netSetupSettings());
}

}  // namespace bm::xnet
