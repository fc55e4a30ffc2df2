// A sniffer as the packet counter's statistics source. Any thread; the sniffer must outlive it
// (the agent keeps every sniffer to the end of the process).
#pragma once

#include <utility>

#include "agents/proto/tcp/sniffer/capture/capture.h"
#include "agents/queryagent/packet_stats_source.h"

namespace bm::proto::tcp::sniffer::capture {

class SnifferStatsSource final : public queryagent::PacketStatsSource {
 public:
  explicit SnifferStatsSource(Sniffer& sniffer) : sniffer_(sniffer) {}

  queryagent::PacketStatsAnswer GetPacketStats() override {
    PacketStats s = sniffer_.GetPacketStats();
    return {std::move(s.stat), s.endOfData, std::move(s.error)};
  }
  queryagent::ByteTotals GetGlobalStats() override {
    const GlobalStats g = capture::GetGlobalStats();
    return {g.totalRequestBytes, g.totalResponseBytes};
  }

 private:
  Sniffer& sniffer_;
};

}  // namespace bm::proto::tcp::sniffer::capture
