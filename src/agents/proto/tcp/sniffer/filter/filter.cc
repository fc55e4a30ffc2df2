#include "agents/proto/tcp/sniffer/filter/filter.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"

namespace bm::proto::tcp::sniffer::filter {

namespace {

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

Result<ComposedFilter> composeBPF(int vlanLevel, int vlanId, uint8_t subsampling,
                                  const pcap::devices::Netdevice& device, int linkType) {
  if (device.Binds.empty() || device.Err) {
    return Err("composeBPF error: " + device.String());
  }
  const unsigned n = std::min<unsigned>(subsampling, kMaxSubsampling);
  ComposedFilter out;
  out.hasIPv6 = std::any_of(device.Binds.begin(), device.Binds.end(),
                            [](const pcap::devices::TcpAddr& b) { return !b.IP.unmap().is4(); });

  std::string mask;
  if (n >= 1 && n <= 7) {
    mask = fmt::format("&{}", (1u << n) - 1);
  }

  std::string body;
  const int port = device.Port();
  if (port >= 0 && device.Binds.size() >= 2 && n == 0) {
    std::string hosts;
    for (const auto& b : device.Binds) {
      if (!hosts.empty()) {
        hosts += " or ";
      }
      hosts += "dst host " + b.IP.str();
    }
    body = fmt::format("(dst port {} and ({})) or (src port {} and ({}))", port, hosts, port,
                       replaceAll(hosts, "dst", "src"));
  } else {
    for (const auto& b : device.Binds) {
      if (!body.empty()) {
        body += " or ";
      }
      const std::string addr = b.IP.str();
      if (b.IP.unmap().is4() && n > 0) {
        body += fmt::format(
            "(dst host {} and dst port {} and tcp[1]{}=0) or (src host {} and src port {} and "
            "tcp[3]{}=0)",
            addr, b.Port, mask, addr, b.Port, mask);
      } else {
        body += fmt::format("(dst host {} and dst port {}) or (src host {} and src port {})", addr,
                            b.Port, addr, b.Port);
      }
    }
  }
  out.filter = (out.hasIPv6 ? "tcp and (" : "ip proto \\tcp and (") + body + ")";

  if (vlanLevel > 0) {
    if (linkType == kLinkTypeEthernet) {
      const std::string g = "(" + out.filter + ")";
      std::string vlan = g;
      for (int i = 0; i < vlanLevel; ++i) {
        if (i == 0 && vlanId != 0) {
          vlan += fmt::format(" or ((vlan {}) and {})", vlanId, g);
        } else {
          vlan += " or (vlan and " + g + ")";
        }
      }
      out.filter = std::move(vlan);
    } else {
      log::plainLogger().Println("Cannot support VLAN in", device.Name, "due to DLT:", linkType,
                                 "!= DLT_EN10MB");
    }
  }
  return out;
}

}  // namespace bm::proto::tcp::sniffer::filter
