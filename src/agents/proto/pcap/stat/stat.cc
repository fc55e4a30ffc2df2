#include "agents/proto/pcap/stat/stat.h"

#include <fmt/format.h>

namespace bm::proto::pcap::stat {

uint32_t Stat::decodeErrTotal() const {
  uint32_t sum = 0;
  for (const auto& [name, count] : DecodeErr) {
    sum += count;
  }
  return sum;
}

std::string Stat::String() const {
  return fmt::format("Captured: {}\nDecodeErr: {}\nReceived: {}\nDropped: {}\nIfDropped: {}",
                     Captured, decodeErrTotal(), Received, Dropped, IfDropped);
}

}  // namespace bm::proto::pcap::stat
