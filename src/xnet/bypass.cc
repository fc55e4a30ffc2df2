#include "xnet/bypass.h"

#include "xnet/envproxy.h"

namespace bm::xnet {
namespace {

// Go's strings.TrimSpace for ASCII white space.
std::string_view trim(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && sp(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

void BypassList::AddFromString(std::string_view list) {
  while (true) {
    const size_t comma = list.find(',');
    std::string entry(trim(list.substr(0, comma)));
    if (!entry.empty()) {
      if (entry.find('/') != std::string::npos) {
        if (auto cidr = parseCIDR(entry)) {
          networks.push_back({cidr->first, cidr->second});
        }
      } else if (auto ip = parseIP(entry)) {
        ips.push_back(*ip);
      } else if (entry.starts_with("*.")) {
        std::string zone = entry.substr(1);
        if (!zone.empty() && zone.back() == '.') {
          zone.pop_back();
        }
        if (zone.empty() || zone[0] != '.') {
          zone.insert(zone.begin(), '.');
        }
        zones.push_back(std::move(zone));
      } else {
        if (entry.back() == '.') {
          entry.pop_back();
        }
        hosts.push_back(std::move(entry));
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    list = list.substr(comma + 1);
  }
}

bool BypassList::matches(std::string_view host) const {
  if (auto ip = parseIP(host)) {
    for (const Network& n : networks) {
      if (cidrContains(n.net, n.bits, *ip)) {
        return true;
      }
    }
    for (const IP& b : ips) {
      if (ipEqual(b, *ip)) {
        return true;
      }
    }
    return false;
  }
  for (const std::string& zone : zones) {
    // ".x.com" covers the names below x.com, and x.com itself.
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) {
      return true;
    }
  }
  for (const std::string& h : hosts) {
    if (host == h) {
      return true;
    }
  }
  return false;
}

}  // namespace bm::xnet
