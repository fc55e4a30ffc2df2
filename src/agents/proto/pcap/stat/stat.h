// Capture statistics of one capture handle, cumulative since it opened. Plain value; the handle
// fills it on request (any thread), the sniffer adds ConnTracked.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bm::proto::pcap::stat {

struct Stat {
  // Decode failures by status name; only names with a non-zero count appear.
  std::map<std::string, uint32_t> DecodeErr;
  uint32_t Captured = 0;   // frames delivered by libpcap
  uint32_t Received = 0;   // libpcap: packets received
  uint32_t Dropped = 0;    // libpcap: dropped for lack of buffer room
  uint32_t IfDropped = 0;  // libpcap: dropped by the interface or its driver
  uint32_t ConnTracked = 0;

  // The sum of the DecodeErr counts, wrapping at 32 bits.
  uint32_t decodeErrTotal() const;

  // "Captured: N\nDecodeErr: N\nReceived: N\nDropped: N\nIfDropped: N" (DecodeErr as its sum;
  // ConnTracked is not shown).
  std::string String() const;
};

}  // namespace bm::proto::pcap::stat
