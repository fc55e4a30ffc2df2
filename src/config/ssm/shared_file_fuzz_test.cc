// Random bytes as a shared credentials or config file: the parser ends without a crash, and no key
// it keeps is empty or holds an upper-case letter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/ssm/shared_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file =
      bm::config::ssm::parseSharedFile(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, section] : file) {
    for (const auto& [key, value] : section) {
      if (key.empty()) {
        std::abort();
      }
      for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
          std::abort();
        }
      }
    }
  }
  return 0;
}
