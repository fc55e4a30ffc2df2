// The libpcap filter text that limits a capture to the server's traffic: every packet to or from
// one of the device's server addresses, optionally only one client connection in 2^n (chosen by
// the low bits of the client port), optionally inside VLAN tags on Ethernet.
//
// The text is built only from canonical address texts and integers. A pure function apart from
// the one plain log line about VLAN on link types that cannot carry it; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/pcap/devices/devices.h"
#include "core/base/result.h"

namespace bm::proto::tcp::sniffer::filter {

// libpcap's link types the filter treats apart.
inline constexpr int kLinkTypeEthernet = 1;
inline constexpr int kLinkTypeLinuxSll = 113;

// The subsampling exponent never exceeds this: 2^8 is one client port in 256 (a whole byte).
inline constexpr unsigned kMaxSubsampling = 8;

struct ComposedFilter {
  std::string filter;
  bool hasIPv6 = false;  // some bind has no four-byte IPv4 form
};

// The filter for `device`'s binds. `subsampling` is the exponent n as an unsigned byte (a larger
// one counts as 8; 0 is none; IPv6 binds are never subsampled). With vlanLevel > 0 on Ethernet the
// filter is repeated inside vlanLevel VLAN alternatives, the first one for `vlanId` when it is not
// 0; on another link type the plain line "Cannot support VLAN in <device> due to DLT: <link type>
// != DLT_EN10MB" is written and the filter stays as it is. A device without binds, or one whose
// Err is set, answers "composeBPF error: <device text>".
Result<ComposedFilter> composeBPF(int vlanLevel, int vlanId, uint8_t subsampling,
                                  const pcap::devices::Netdevice& device, int linkType);

}  // namespace bm::proto::tcp::sniffer::filter
