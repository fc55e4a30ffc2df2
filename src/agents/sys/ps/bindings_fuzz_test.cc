// The bindings parser on arbitrary input, without resolution (so no DNS): never undefined
// behaviour, and an accepted text is canonical: its own text parses back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/sys/ps/bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<bm::sys::ps::Bindings> b = bm::sys::ps::ParseBindings(text, false);
  if (b) {
    if (b->bind().empty()) {
      std::abort();
    }
    std::string canonical = b->String();
    std::optional<bm::sys::ps::Bindings> again = bm::sys::ps::ParseBindings(canonical, false);
    if (!again || again->String() != canonical || !bm::sys::ps::Contains(b, again)) {
      std::abort();
    }
  }
  // Host-name splitting and the resolve path with a resolver that never looks anything up.
  (void)bm::xnet::SplitHostAndPort(text);
  bm::xnet::HostResolver none =
      [](const std::string& host) -> bm::Result<std::vector<bm::xnet::IP>> {
    return bm::Err("lookup " + host + ": no such host");
  };
  (void)bm::sys::ps::ParseBindings(text, true, none);
  return 0;
}
