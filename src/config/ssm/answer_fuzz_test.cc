// Random bytes as a page answer and as an error answer: each ends in a page or an error, never a
// crash, and an error text never carries the input's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/ssm/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto page = bm::config::ssm::decodePage(in);
  if (!page && page.error().text().size() > 200) {
    std::abort();  // error texts are short fixed forms, never the body
  }
  auto err = bm::config::ssm::decodeServiceError(in);
  if (err.code.find('#') != std::string::npos) {
    std::abort();
  }
  return 0;
}
