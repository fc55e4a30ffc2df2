// Arbitrary streams fed to both record decoders: never a crash, a hang or an allocation beyond the
// message, and every record decoded re-encodes to a stream that decodes to the same record
// (compared as the bytes it encodes to, so that NaN latencies compare equal).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/gob/records.h"

namespace {

template <class R>
void check(std::span<const uint8_t> input) {
  bm::gob::SpanSource src(input);
  bm::gob::RecordDecoder<R> dec(src);
  for (int i = 0; i < 64; ++i) {
    R record;
    if (!dec.decode(record)) {
      return;
    }
    bm::gob::RecordEncoder<R> enc;
    std::span<const uint8_t> first = enc.encode(record);
    std::string once(reinterpret_cast<const char*>(first.data()), first.size());
    bm::gob::SpanSource again(once);
    bm::gob::RecordDecoder<R> dec2(again);
    R back;
    if (!dec2.decode(back)) {
      std::abort();
    }
    bm::gob::RecordEncoder<R> enc2;
    std::span<const uint8_t> second = enc2.encode(back);
    if (std::string(reinterpret_cast<const char*>(second.data()), second.size()) != once) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  check<bm::common::QuerySample>(input);
  check<bm::common::MetricAgentData>(input);
  return 0;
}
