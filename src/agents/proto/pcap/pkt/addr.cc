// Address texts of a TcpPacket.
#include <arpa/inet.h>

#include <string>

#include "agents/proto/pcap/pkt/pkt.h"

namespace bm::proto::pcap::pkt {

namespace {

std::string endpointText(const uint8_t addr[16], bool is_ipv4, uint16_t port) {
  char buf[INET6_ADDRSTRLEN];
  std::string out;
  if (is_ipv4) {
    inet_ntop(AF_INET, addr, buf, sizeof buf);
    out = buf;
  } else {
    // Provisional until the shared formatter lands.
    inet_ntop(AF_INET6, addr, buf, sizeof buf);
    out = "[";
    out += buf;
    out += "]";
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace

std::string TcpPacket::GetSrc() const {
  uint8_t a[16];
  srcBytes(a);
  return endpointText(a, IsIPv4, Source);
}

std::string TcpPacket::GetDst() const {
  uint8_t a[16];
  dstBytes(a);
  return endpointText(a, IsIPv4, Dest);
}

}  // namespace bm::proto::pcap::pkt
