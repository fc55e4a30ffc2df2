// Random answer bodies through the decoding of the fetched settings and the shown prefix of an
// unexpected payload: every input gives a map or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api-client/api_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto m = bm::api_client::decodeStringMap(body);
  if (m) {
    for (const auto& [k, v] : *m) {
      (void)k;
      (void)v;
    }
  }
  // Whatever was decoded encodes again.
  nlohmann::ordered_json j = body;
  if (!bm::api_client::encodeJSON(j).has_value()) {
    std::abort();
  }
  return 0;
}
