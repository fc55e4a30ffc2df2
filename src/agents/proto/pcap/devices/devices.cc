#include "agents/proto/pcap/devices/devices.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <mutex>

#include "core/text/errno.h"
#include "core/text/sprint.h"
#include "core/text/utf8.h"
#include "log/log.h"

namespace bm::proto::pcap::devices {

namespace {

std::atomic<bool> net_source_logged{false};
std::once_flag interfaces_logged;

bool isUnspecified(const xnet::IP& ip) {
  auto b = ip.bytes();
  return !ip.empty() && std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// An interface address text cut at '/' and parsed; IPv4 and mapped addresses in 4 bytes.
std::optional<xnet::IP> addrIP(std::string_view text) {
  std::optional<xnet::IP> ip = xnet::parseIP(text.substr(0, text.find('/')));
  if (!ip) {
    return std::nullopt;
  }
  return ip->unmap();
}

std::string ipText(const xnet::IP& ip) { return xnet::formatIP(ip).str(); }

// Every invalid UTF-8 byte as U+FFFD, so that patterns see what a UTF-8-strict engine would.
std::string validUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    text::DecodedRune r = text::decodeRune(s);
    if (r.rune == text::kRuneError && r.width == 1) {
      text::appendRune(out, text::kRuneError);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

uint32_t goFlags(unsigned int f) {
  uint32_t out = 0;
  out |= (f & IFF_UP) != 0 ? kFlagUp : 0;
  out |= (f & IFF_BROADCAST) != 0 ? kFlagBroadcast : 0;
  out |= (f & IFF_LOOPBACK) != 0 ? kFlagLoopback : 0;
  out |= (f & IFF_POINTOPOINT) != 0 ? kFlagPointToPoint : 0;
  out |= (f & IFF_MULTICAST) != 0 ? kFlagMulticast : 0;
  out |= (f & IFF_RUNNING) != 0 ? kFlagRunning : 0;
  return out;
}

int prefixLength(const uint8_t* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    bits += std::popcount(mask[i]);
  }
  return bits;
}

class SystemAddresses final : public AddressSource {
 public:
  Result<std::vector<NetInterface>> Interfaces() const override {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
      return Err(text::SyscallError("getifaddrs", errno));
    }
    std::vector<NetInterface> out;
    auto find = [&](const char* name) -> NetInterface& {
      for (NetInterface& itf : out) {
        if (itf.Name == name) {
          return itf;
        }
      }
      out.push_back(NetInterface{name, 0, {}, std::nullopt});
      return out.back();
    };
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) {
        continue;
      }
      NetInterface& itf = find(a->ifa_name);
      itf.Flags = goFlags(a->ifa_flags);
      if (a->ifa_addr == nullptr) {
        continue;
      }
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        int bits = 32;
        if (a->ifa_netmask != nullptr) {
          const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
          bits = prefixLength(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
        }
        itf.Addrs.push_back(fmt::format("{}/{}", xnet::formatIP(std::span(p, 4)).view(), bits));
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        int bits = 128;
        if (a->ifa_netmask != nullptr) {
          const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
          bits = prefixLength(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
        }
        itf.Addrs.push_back(fmt::format("{}/{}", xnet::formatIP(std::span(p, 16)).view(), bits));
      }
    }
    ::freeifaddrs(all);
    return out;
  }
};

// Go's net.SplitHostPort.
Result<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view item) {
  auto fail = [&](std::string_view why) { return Err(fmt::format("address {}: {}", item, why)); };
  size_t colon = item.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("missing port in address");
  }
  std::string_view host;
  if (!item.empty() && item[0] == '[') {
    size_t close = item.find(']');
    if (close == std::string_view::npos) {
      return fail("missing ']' in address");
    }
    if (close + 1 == item.size()) {
      return fail("missing port in address");
    }
    if (close + 1 != colon) {
      return fail(item[close + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    host = item.substr(1, close - 1);
  } else {
    host = item.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail("too many colons in address");
    }
    if (host.find('[') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  }
  if (item.find(']', colon) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair{host, item.substr(colon + 1)};
}

std::string family(bool v4) { return v4 ? "(IPv4)" : "(IPv6)"; }

Netdevice denormalize(std::string_view bindings, bool supportIPv6, bool quiet,
                      const std::string& device, const Sources& sources) {
  // Quiet runs write every line at 99 times its level, which is never written.
  auto lv = [quiet](int level) { return quiet ? 99 * level : level; };
  Netdevice out;
  out.Name = device;
  log::Writef(lv(log::INFO), "bindingscsv {} iface {}", bindings, device);

  std::vector<std::string> addrs;
  if (device == kTestDevice) {
    addrs = {"127.0.0.1", "::1"};
    log::Writef(lv(log::INFO), "testing device addr: {}", text::ValueText(addrs));
  } else if (device == kAnyDevice) {
    Result<std::vector<NetInterface>> all = sources.addrs->Interfaces();
    if (all) {
      for (NetInterface& itf : *all) {
        addrs.insert(addrs.end(), itf.Addrs.begin(), itf.Addrs.end());
      }
    }
    if (!all || addrs.empty()) {
      std::string e = fmt::format("iface {} error retrieving addresses: {}", device,
                                  all ? std::string() : all.error().text());
      log::Writef(lv(log::WARN), "{}", e);
      out.Err = Error(e);
      return out;
    }
    log::Writef(lv(log::INFO), "iface {} addresses: {}", device, text::ValueText(addrs));
  } else {
    if (!quiet && !net_source_logged.exchange(true)) {
      log::Printf("Using net package to list network interfaces");
    }
    Result<std::vector<NetInterface>> all = sources.addrs->Interfaces();
    const NetInterface* found = nullptr;
    if (all) {
      for (const NetInterface& itf : *all) {
        if (itf.Name == device) {
          found = &itf;
          break;
        }
      }
    }
    if (found == nullptr) {
      log::Writef(lv(log::INFO), "no iface matches {}", device);
      return out;
    }
    out.IsLoopback = (found->Flags & kFlagLoopback) != 0;
    if (found->AddrsErr) {
      log::Writef(lv(log::INFO), "iface {} err: {}", device, found->AddrsErr->text());
      return out;
    }
    if (found->Addrs.empty()) {
      log::Writef(lv(log::INFO), "iface {} has no addr", device);
      return out;
    }
    addrs = found->Addrs;
    log::Writef(lv(log::INFO), "iface {} has addr: {}", device, text::ValueText(addrs));
  }

  bool v4_capable = false;
  bool v6_capable = false;
  for (const std::string& a : addrs) {
    std::optional<xnet::IP> ip = addrIP(a);
    if (!ip) {
      continue;
    }
    if (ip->is4()) {
      v4_capable = true;
    } else {
      v6_capable = true;
      if (isUnspecified(*ip)) {
        v4_capable = true;
      }
    }
  }
  if (!v4_capable && !v6_capable) {
    std::string e = fmt::format("iface {} does not support IPv4 nor IPv6", device);
    log::Writef(lv(log::INFO), "{}", e);
    out.Err = Error(e);
    return out;
  }

  std::vector<TcpAddr> binds;
  size_t start = 0;
  while (start <= bindings.size()) {
    size_t comma = bindings.find(',', start);
    if (comma == std::string_view::npos) {
      comma = bindings.size();
    }
    std::string_view item = bindings.substr(start, comma - start);
    start = comma + 1;

    Result<TcpAddr> resolved = resolveTcpAddr(item, sources.resolver);
    if (!resolved) {
      log::Writef(lv(log::WARN), "Unable to resolve TCP address {}: {}", item,
                  resolved.error().text());
      continue;
    }
    TcpAddr cand = *resolved;
    bool unspecified = isUnspecified(cand.IP);
    bool v4 = cand.IP.is4();
    if (v4) {
      if (!v4_capable) {
        log::Writef(lv(log::INFO), "ResolveTCPAddr {} => {} (IPv4) -- skipping (iface !IPv4)", item,
                    cand.String());
        continue;
      }
      log::Writef(lv(log::INFO), "ResolveTCPAddr {} => {} (IPv4)", item, cand.String());
    } else if (supportIPv6 && v6_capable) {
      log::Writef(lv(log::INFO), "ResolveTCPAddr {} => {} (IPv6)", item, cand.String());
    } else if (unspecified) {
      TcpAddr any4{xnet::IP::v4(0, 0, 0, 0), cand.Port, {}};
      log::Writef(lv(log::INFO), "ResolveTCPAddr {} => {} (IPv6) => {} (IPv4)", item, cand.String(),
                  any4.String());
      cand = any4;
      v4 = true;
    } else {
      log::Writef(lv(log::INFO), "ResolveTCPAddr {} => {} (IPv6) -- skipping (specific IPv6)", item,
                  cand.String());
      continue;
    }
    if (!unspecified) {
      log::Writef(lv(log::DEBUG), "ip {} {}", ipText(cand.IP), family(v4));
      binds.push_back(cand);
      continue;
    }
    log::Writef(lv(log::DEBUG), "tcpAddr IP IsUnspecified");
    for (const std::string& a : addrs) {
      std::optional<xnet::IP> ip = addrIP(a);
      if (!ip) {
        log::Writef(lv(log::INFO), "if {} unable to parse", a);
        continue;
      }
      if (ip->is4()) {
        log::Writef(lv(log::DEBUG), "if {} ip {} (IPv4)", a, ipText(*ip));
        binds.push_back(TcpAddr{*ip, cand.Port, {}});
      } else if (v4) {
        log::Writef(lv(log::DEBUG), "if {} ip {} (IPv6) -- skipping (bind is IPv4)", a,
                    ipText(*ip));
      } else {
        log::Writef(lv(log::DEBUG), "if {} ip {} (IPv6)", a, ipText(*ip));
        binds.push_back(TcpAddr{*ip, cand.Port, {}});
      }
    }
  }

  // Unique by text (the first stays), then sorted by text.
  std::vector<std::pair<std::string, TcpAddr>> keyed;
  for (TcpAddr& b : binds) {
    std::string t = b.String();
    bool seen =
        std::any_of(keyed.begin(), keyed.end(), [&](const auto& k) { return k.first == t; });
    if (!seen) {
      keyed.emplace_back(std::move(t), std::move(b));
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [t, b] : keyed) {
    log::Writef(lv(log::INFO), "Bind: {} {}", t, family(b.IP.is4()));
    out.Binds.push_back(std::move(b));
  }
  return out;
}

std::string ifaceLine(const std::string& name, uint32_t flags,
                      const std::vector<std::string>& addrs) {
  return fmt::format(" <Iface: {} Flags: {} Addrs: {}>", name, flagsText(flags),
                     text::ValueText(addrs));
}

}  // namespace

int MinCaptureTimeout() { return kMinCaptureTimeoutMs; }

std::vector<std::string> NetworkDevices() { return {std::string(kAnyDevice)}; }

std::string TcpAddr::String() const {
  if (IP.is4()) {
    return xnet::formatIPPort(IP, Port).str();
  }
  std::string out = "[";
  out += xnet::formatIP(IP, xnet::MappedForm::kRfc5952).view();
  if (!Zone.empty()) {
    out += '%';
    out += Zone;
  }
  out += "]:";
  out += std::to_string(Port);
  return out;
}

int Netdevice::Port() const {
  if (Binds.empty()) {
    return -1;
  }
  for (const TcpAddr& b : Binds) {
    if (b.Port != Binds[0].Port) {
      return -1;
    }
  }
  return Binds[0].Port;
}

std::string Netdevice::String() const {
  std::string out = Name + "(";
  if (Err) {
    out += "Error ";
  }
  if (IsLoopback) {
    out += "IsLoopback ";
  }
  for (size_t i = 0; i < Binds.size(); ++i) {
    if (i > 0) {
      out += " | ";
    }
    out += Binds[i].String();
  }
  out += ')';
  return out;
}

std::string flagsText(uint32_t flags) {
  static constexpr std::string_view kNames[] = {"up",           "broadcast", "loopback",
                                                "pointtopoint", "multicast", "running"};
  std::string out;
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if ((flags & (1u << i)) != 0) {
      if (!out.empty()) {
        out += '|';
      }
      out += kNames[i];
    }
  }
  return out.empty() ? "0" : out;
}

const AddressSource& systemAddresses() {
  static const SystemAddresses source;
  return source;
}

Result<TcpAddr> resolveTcpAddr(std::string_view item, const xnet::HostResolver& resolver) {
  Result<std::pair<std::string_view, std::string_view>> hp = splitHostPort(item);
  if (!hp) {
    return Err(hp.error());
  }
  auto [host, port_text] = *hp;
  std::optional<uint16_t> port = xnet::parsePort(port_text);
  if (!port) {
    return Err(fmt::format("address {}: invalid port", port_text));
  }
  if (host.empty()) {
    // Go would answer an address without IP here, which no capture filter can use.
    return Err(fmt::format("address {}: missing host", item));
  }
  std::string zone;
  size_t pct = host.find('%');
  std::string_view bare = host;
  if (pct != std::string_view::npos) {
    zone = std::string(host.substr(pct + 1));
    bare = host.substr(0, pct);
  }
  if (std::optional<xnet::IP> ip = xnet::parseIP(bare)) {
    xnet::IP un = ip->unmap();
    return TcpAddr{un, *port, un.is4() ? std::string() : zone};
  }
  if (pct != std::string_view::npos) {
    return Err(fmt::format("address {}: invalid IP address", item));
  }
  Result<std::vector<xnet::IP>> ips = resolver(std::string(host));
  if (!ips) {
    return Err(ips.error());
  }
  if (ips->empty()) {
    return Err(fmt::format("lookup {}: no such host", host));
  }
  bool want6 = item.find('[') != std::string_view::npos;
  for (const xnet::IP& ip : *ips) {
    xnet::IP un = ip.unmap();
    if (un.is4() != want6) {
      return TcpAddr{un, *port, {}};
    }
  }
  return TcpAddr{(*ips)[0].unmap(), *port, {}};
}

bool isGlobalUnicast(const xnet::IP& in) {
  xnet::IP ip = in.unmap();
  auto b = ip.bytes();
  if (ip.empty() || isUnspecified(ip)) {
    return false;
  }
  if (ip.is4()) {
    bool loopback = b[0] == 127;
    bool multicast = (b[0] & 0xF0) == 0xE0;
    bool link_local = b[0] == 169 && b[1] == 254;
    bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return !loopback && !multicast && !link_local && !broadcast;
  }
  bool loopback =
      std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  bool multicast = b[0] == 0xFF;
  bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  return !loopback && !multicast && !link_local;
}

std::vector<xnet::IP> SniffableDeviceIPs(const std::string& pattern, bool withIPv6,
                                         const AddressSource& addrs) {
  std::vector<xnet::IP> out;
  RE2 re(validUtf8(pattern), RE2::Quiet);
  if (!re.ok()) {
    return out;
  }
  Result<std::vector<NetInterface>> all = addrs.Interfaces();
  if (!all) {
    return out;
  }
  for (const NetInterface& itf : *all) {
    if (!RE2::PartialMatch(validUtf8(itf.Name), re)) {
      continue;
    }
    for (const std::string& a : itf.Addrs) {
      std::optional<xnet::IP> ip = addrIP(a);
      if (!ip || !isGlobalUnicast(*ip) || (!ip->is4() && !withIPv6)) {
        continue;
      }
      if (std::find(out.begin(), out.end(), *ip) == out.end()) {
        out.push_back(*ip);
      }
    }
  }
  return out;
}

void logInterfaceLists(const Sources& sources) {
  Result<std::vector<Interface>> devs = sources.pcap();
  if (!devs) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: {}", devs.error().text());
  } else if (devs->empty()) {
    log::Warnf("IFlist/pcap: no network interfaces detected");
  } else {
    std::string line = "IFlist/pcap:";
    for (const Interface& d : *devs) {
      std::vector<std::string> ips;
      for (const std::vector<uint8_t>& a : d.Addresses) {
        ips.push_back(xnet::formatIP(std::span<const uint8_t>(a)).str());
      }
      line += ifaceLine(d.Name, d.Flags, ips);
    }
    log::Printf("{}", line);
  }
  Result<std::vector<NetInterface>> itfs = sources.addrs->Interfaces();
  if (!itfs) {
    log::Warnf("IFlist/net: cannot list network interfaces: {}", itfs.error().text());
  } else if (itfs->empty()) {
    log::Warnf("IFlist/net: no network interfaces detected");
  } else {
    std::string line = "IFlist/net:";
    for (const NetInterface& itf : *itfs) {
      line += ifaceLine(itf.Name, itf.Flags, itf.Addrs);
    }
    log::Printf("{}", line);
  }
}

Netdevice DenormalizeBindings(std::string_view bindings, bool supportIPv6, bool quiet,
                              const std::string& device, const Sources& sources) {
  Netdevice out;
  sources.inNamespace([&] { out = denormalize(bindings, supportIPv6, quiet, device, sources); });
  return out;
}

std::vector<Netdevice> GetCaptureDevices(const std::string& device, std::string_view bindings,
                                         bool supportIPv6, bool quiet, const Sources& sources) {
  std::vector<Netdevice> out;
  sources.inNamespace([&] {
    std::call_once(interfaces_logged, [&] { logInterfaceLists(sources); });
    std::vector<std::string> names =
        device.empty() ? NetworkDevices() : std::vector<std::string>{device};
    for (const std::string& name : names) {
      Netdevice d = denormalize(bindings, supportIPv6, quiet, name, sources);
      if (!d.Err) {
        out.push_back(std::move(d));
      }
    }
  });
  return out;
}

}  // namespace bm::proto::pcap::devices
