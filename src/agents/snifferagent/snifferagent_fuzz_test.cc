// The two readers of operator and API text in the start-up: the interface bindings over a fixed
// address list, and the debug-queries identifiers. Never undefined behaviour; the bindings are
// unique and each carries an accepted port; no identifier is 0.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/snifferagent/readers.h"
#include "log/log.h"

namespace {

class FixedAddresses final : public bm::proto::pcap::devices::AddressSource {
 public:
  bm::Result<std::vector<bm::proto::pcap::devices::NetInterface>> Interfaces() const override {
    return std::vector<bm::proto::pcap::devices::NetInterface>{
        {"lo", 0x25, {"127.0.0.1/8", "::1/128"}, std::nullopt},
        {"d0", 0x23, {"10.1.2.3/24", "fe80::1/64", "fd00::5/64"}, std::nullopt},
        {"eth1", 0x23, {"192.0.2.7/24", "2001:db8::7/64"}, std::nullopt},
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    bm::log::SetLevel(bm::log::DISABLED);
    return true;
  }();
  (void)quiet;
  static const FixedAddresses addrs;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (bool ipv6 : {false, true}) {
    std::vector<std::string> binds = bm::snifferagent::parseIfaceBinding(text, ipv6, addrs);
    std::set<std::string> unique(binds.begin(), binds.end());
    if (unique.size() != binds.size()) {
      std::abort();
    }
    for (const std::string& b : binds) {
      const size_t colon = b.rfind(':');
      if (colon == std::string::npos || colon + 1 == b.size() ||
          text.find(std::string_view(b).substr(colon + 1)) == std::string_view::npos ||
          (!ipv6 && b[0] == '[')) {
        std::abort();
      }
    }
  }

  std::vector<std::string> warnings;
  std::set<uint64_t> ids = bm::snifferagent::readDebugQueries(text, &warnings);
  if (ids.count(0) != 0) {
    std::abort();
  }
  return 0;
}
