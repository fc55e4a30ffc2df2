// The process-wide network set-up: one call at start-up builds the transport that every API
// request uses (time-outs, the proxy route, the trusted roots or none) and installs it, with a 60 s
// default client, as the process-wide defaults. Call it on the main flow before any task sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "xnet/http/http.h"
#include "xnet/url.h"

namespace bm::xnet {

// The fixed settings of the process-wide transport: dial 30 s, TLS handshake 15 s, response
// header 30 s, idle connections 180 s.
http::TransportSettings netSetupSettings();

// `proxy_text`: "" (direct), "auto" (SOCKS_SERVER / ALL_PROXY / all_proxy, else the environment's
// HTTPS_PROXY / HTTP_PROXY rule), an http(s) URL (every request but those to "169.254." hosts) or a
// socks5/socks URL (every connection). Errors: the URL parser's, "unknown scheme <s>", the SOCKS
// dialer's; on error nothing is installed. `env` stands for the process environment and `base`
// for the fixed settings (tests shorten the time-outs).
Status NetSetup(std::string_view proxy_text, bool override_os_certs, bool skip_certs);
Status NetSetup(std::string_view proxy_text, bool override_os_certs, bool skip_certs,
                const Environ& env, http::TransportSettings base);

// The transport settings NetSetup would install, without installing them.
Result<http::TransportSettings> netSetupTransportSettings(std::string_view proxy_text,
                                                          bool override_os_certs, bool skip_certs,
                                                          const Environ& env,
                                                          http::TransportSettings base);

// The compiled-in root certificates (Debian's ca-certificates), checked once per process.
const std::string& loadCaRootCerts();
// The number of certificates in a PEM text; none is a defect of the build: Panic "invalid PEM".
size_t parseCaRootCerts(std::string_view pem);
// The compiled-in bundle and the number of certificate files it was made from.
std::string_view embeddedRootsPem();
size_t embeddedRootsFileCount();

}  // namespace bm::xnet
