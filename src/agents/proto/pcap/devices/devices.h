// Capture devices and the server addresses to capture on each.
//
// The binding list names where the Redis server listens; an item may be a wildcard (0.0.0.0, ::)
// or of a family the device does not carry. DenormalizeBindings turns the list, for one device,
// into the concrete addresses (a Netdevice): each item resolved, wildcards expanded into every
// address of the device, what the device cannot carry dropped, the result deduplicated and
// sorted. The sniffer builds its filter and address table from it; the network watchdog
// recomputes it to notice a changed server.
//
// Device and address look-ups run inside the container's network namespace when the agent joined
// one: on a thread of their own that joins it, so the calling thread never changes namespace
// (SniffableDeviceIPs alone looks at the host's own interfaces).
//
// Any thread. The address source, resolver, libpcap listing and namespace runner are injectable
// for tests; the real ones are getifaddrs, getaddrinfo, libpcap's device list and the agent's
// joined namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "core/base/result.h"
#include "xnet/bindstr.h"
#include "xnet/ip.h"

namespace bm::proto::pcap::devices {

// The device that exists only for capture files; its addresses are 127.0.0.1 and ::1.
inline constexpr std::string_view kTestDevice = "BMtestDEV";
// libpcap's pseudo-device that captures on every interface.
inline constexpr std::string_view kAnyDevice = "any";
// The live capture never uses a smaller read time-out, in milliseconds.
inline constexpr int kMinCaptureTimeoutMs = 10;
int MinCaptureTimeout();

// The default list of capture devices: ["any"].
std::vector<std::string> NetworkDevices();

// A TCP address: IP, port and IPv6 zone.
struct TcpAddr {
  xnet::IP IP;
  uint16_t Port = 0;
  std::string Zone;

  // "a.b.c.d:port", or "[addr%zone]:port" for IPv6.
  std::string String() const;
  bool operator==(const TcpAddr& o) const { return IP == o.IP && Port == o.Port && Zone == o.Zone; }
};

// One capture device with the server addresses to capture on it.
struct Netdevice {
  std::string Name;
  std::vector<TcpAddr> Binds;  // sorted by their text, no duplicates
  bool IsLoopback = false;
  std::optional<Error> Err;  // why the device cannot be used

  // The port of every bind; -1 with no binds or two different ports.
  int Port() const;
  // "name(" + "Error " + "IsLoopback " (as they apply) + the binds joined by " | " + ")".
  std::string String() const;
};

// Interface flags as the agent's interface lists name them (the libpcap binding uses the same
// numbers).
inline constexpr uint32_t kFlagUp = 0x1;
inline constexpr uint32_t kFlagBroadcast = 0x2;
inline constexpr uint32_t kFlagLoopback = 0x4;
inline constexpr uint32_t kFlagPointToPoint = 0x8;
inline constexpr uint32_t kFlagMulticast = 0x10;
inline constexpr uint32_t kFlagRunning = 0x20;
// "up|loopback|running"; "0" with none set.
std::string flagsText(uint32_t flags);

// One network interface with its addresses as "addr/prefix" texts ("10.0.0.5/24").
struct NetInterface {
  std::string Name;
  uint32_t Flags = 0;
  std::vector<std::string> Addrs;
  std::optional<Error> AddrsErr;  // the interface's addresses could not be listed
};

// The interfaces of the calling thread's network namespace, in the system's order.
class AddressSource {
 public:
  virtual ~AddressSource() = default;
  virtual Result<std::vector<NetInterface>> Interfaces() const = 0;
};
// getifaddrs(3).
const AddressSource& systemAddresses();

// Runs fn where the look-ups belong and returns when it has run; fn may run on another thread,
// and an exception of fn reaches the caller.
using NamespaceRunner = std::function<void(const std::function<void()>& fn)>;
// The agent's runner: inside the container's network namespace, on a thread of its own, once the
// agent joined one; else on the calling thread.
void agentNamespace(const std::function<void()>& fn);

// What the operations look at and where they run; the defaults are the system's.
struct Sources {
  const AddressSource* addrs = &systemAddresses();
  xnet::HostResolver resolver = xnet::resolveHost;
  std::function<Result<std::vector<Interface>>()> pcap = FindAllDevs;
  NamespaceRunner inNamespace = agentNamespace;
};

// The interface lists ("IFlist/pcap:", "IFlist/net:") are logged once per process, then the
// bindings denormalised for `device` (or every default device when it is empty); devices that
// cannot be used are left out, their reason logged.
std::vector<Netdevice> GetCaptureDevices(const std::string& device, std::string_view bindings,
                                         bool supportIPv6, bool quiet, const Sources& sources = {});

// The server addresses of `bindings` (items separated by ',') on `device`. Quiet runs log every
// line at 99 times its level, so nothing is written; the result is the same.
Netdevice DenormalizeBindings(std::string_view bindings, bool supportIPv6, bool quiet,
                              const std::string& device, const Sources& sources = {});

// The global unicast addresses (private ranges included; IPv6 ones only withIPv6) of the host's
// interfaces whose names match the RE2 pattern anywhere, unique, in the order found. An invalid
// pattern or a listing error gives nothing.
std::vector<xnet::IP> SniffableDeviceIPs(const std::string& pattern, bool withIPv6,
                                         const AddressSource& addrs = systemAddresses());

// Writes the two interface lists now (GetCaptureDevices does it once per process).
void logInterfaceLists(const Sources& sources = {});

// Go's net.ResolveTCPAddr for "tcp": an address and port, or a host name and port resolved to one
// address (IPv4 preferred, IPv6 when the host is in brackets).
Result<TcpAddr> resolveTcpAddr(std::string_view item, const xnet::HostResolver& resolver);

// Not unspecified, loopback, multicast, link-local or the IPv4 broadcast address.
bool isGlobalUnicast(const xnet::IP& ip);

}  // namespace bm::proto::pcap::devices
