// The address parser on arbitrary input: never undefined behaviour, and every address it accepts
// formats to a text that parses back to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "xnet/ip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<bm::xnet::IP> ip = bm::xnet::parseIP(text);
  if (ip) {
    if (ip->size() != 4 && ip->size() != 16) {
      std::abort();
    }
    for (auto form : {bm::xnet::MappedForm::kIPv4, bm::xnet::MappedForm::kRfc5952}) {
      bm::xnet::AddrText t = bm::xnet::formatIP(*ip, form);
      std::optional<bm::xnet::IP> back = bm::xnet::parseIP(t.view());
      if (!back || back->unmap() != ip->unmap() || t.size() > bm::xnet::kMaxIPTextLen) {
        std::abort();
      }
    }
  }
  (void)bm::xnet::parsePort(text);
  return 0;
}
