// Random bypass lists: the text up to the first newline is the list, the rest a host to match.
// Every name the list keeps must match itself (one that reads as an IP once its trailing '.' is
// gone, such as "::.", is then looked up among the IPs, as Go's proxy package does).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xnet/bypass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string_view list = text.substr(0, nl);
  const std::string_view host = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  bm::xnet::BypassList b;
  b.AddFromString(list);
  (void)b.matches(host);
  for (const std::string& h : b.hosts) {
    if (!bm::xnet::parseIP(h) && !b.matches(h)) {
      std::abort();
    }
  }
  for (const std::string& z : b.zones) {
    if (z.empty() || z[0] != '.' || !b.matches("a" + z)) {
      std::abort();
    }
  }
  return 0;
}
