// The stream reader over a segment layout and an operation sequence taken from the input, checked
// against a plain model of the readable run (see tcp_reader_check.h): any disagreement aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "agents/proto/tcp/sniffer/tcp_reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string err = bm::proto::tcp::sniffer::check::runCheck(std::span<const uint8_t>(data, size));
  if (!err.empty()) {
    std::fprintf(stderr, "reader disagrees with the model: %s\n", err.c_str());
    std::abort();
  }
  return 0;
}
