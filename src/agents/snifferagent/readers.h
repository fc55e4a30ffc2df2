// The start-up's readers of operator and API text that need no network stack: the interface
// bindings of `binding-add-interfaces` and the identifiers of `debug-queries`. Pure apart from
// their log lines and the address source; main flow during start-up (any thread in tests).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/pcap/devices/devices.h"

namespace bm::snifferagent {

// The bindings of `binding-add-interfaces` ("pattern:port,..."): each valid item yields one
// binding per sniffable address of the interfaces whose names match the pattern, the port kept
// as written, no repeats, in order of first appearance. Writes "parseIfaceBinding: %q -> %v", or
// the warning "parseIfaceBinding: invalid interface/port in %q; result=%v" when an item was
// invalid.
std::vector<std::string> parseIfaceBinding(
    std::string_view text, bool allowIPv6,
    const proto::pcap::devices::AddressSource& addrs = proto::pcap::devices::systemAddresses());

// The identifiers of `debug-queries`: pieces split at single blanks and trimmed, each a non-zero
// decimal or a non-zero 16-digit hexadecimal number. Every other non-empty piece is a warning
// line in `warnings` ("debugQueries(%s) parsing error for [%s]: %v").
std::set<uint64_t> readDebugQueries(std::string_view text, std::vector<std::string>* warnings);

}  // namespace bm::snifferagent
