// Random answer bytes through the answer reader: the first byte picks HEAD or not and how the
// bytes are split; every run ends in an answer or an error, with the kept body within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "xnet/http/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  bool head = (data[0] & 1) != 0;
  size_t step = 1 + (data[0] >> 1);
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  bm::xnet::http::AnswerReader reader(head, 64);
  std::string pending;
  bool failed = false;
  for (size_t at = 0; at < in.size() && !failed && !reader.done(); at += step) {
    pending += in.substr(at, step);
    size_t used = 0;
    failed = !reader.feed(pending, used).has_value();
    pending.erase(0, used);
  }
  if (!failed) {
    (void)reader.feedEof();  // either outcome is fine; only a crash or a hang is not
  }
  if (reader.response().body.size() > 64) {
    std::abort();
  }
  return 0;
}
