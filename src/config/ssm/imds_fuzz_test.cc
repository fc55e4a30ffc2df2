// Random bytes as the instance metadata service's credential answer: credentials with both keys
// or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/ssm/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = bm::config::ssm::decodeImdsCredentials(
      std::string(reinterpret_cast<const char*>(data), size));
  if (c && (c->access_key_id.empty() || c->secret_access_key.empty())) {
    std::abort();
  }
  return 0;
}
