// Configuration-file decoding and URL redaction on arbitrary bytes: never a crash, and a decoded
// document always yields texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/jsonfile.h"
#include "config/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto members = bm::config::decodeConfigObject(in);
  if (members) {
    for (const auto& m : *members) {
      (void)m.second.size();
    }
  }
  (void)bm::config::redactURLList(in);
  return 0;
}
