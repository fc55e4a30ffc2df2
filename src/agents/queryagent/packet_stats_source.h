// What the packet counter asks of one sniffer: its capture statistics and the byte totals of all
// captures. The sniffers implement it (see the capture component's adapter); tests use a fake.
// Both may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "agents/proto/pcap/stat/stat.h"
#include "core/base/result.h"

namespace bm::queryagent {

// One answer of GetPacketStats: the statistics, end-of-data (the sniffer is gone for good), or
// an error of this moment.
struct PacketStatsAnswer {
  std::optional<proto::pcap::stat::Stat> stat;
  bool endOfData = false;
  std::optional<Error> error;
};

// The byte totals of every client segment and of every other segment, all captures together.
struct ByteTotals {
  uint64_t totalRequestBytes = 0;
  uint64_t totalResponseBytes = 0;
};

class PacketStatsSource {
 public:
  virtual ~PacketStatsSource() = default;
  virtual PacketStatsAnswer GetPacketStats() = 0;
  virtual ByteTotals GetGlobalStats() = 0;
};

}  // namespace bm::queryagent
