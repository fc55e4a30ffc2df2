// Address texts of a TcpPacket, written by the agent's one address formatter so that they compare
// equal to the server bindings' texts.
#include <string>

#include "agents/proto/pcap/pkt/pkt.h"
#include "xnet/ip.h"

namespace bm::proto::pcap::pkt {

namespace {

std::string endpointText(const uint8_t addr[16], bool is_ipv4, uint16_t port) {
  if (is_ipv4) {
    return xnet::formatIPPort(std::span<const uint8_t>(addr, 4), port).str();
  }
  // IPv6 stays in brackets even when the address is IPv4-mapped (then written dotted inside).
  xnet::AddrText t;
  t.append('[');
  t.append(xnet::formatIP(std::span<const uint8_t>(addr, 16), xnet::MappedForm::kIPv4).view());
  t.append("]:");
  char digits[5];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + port % 10);
    port = static_cast<uint16_t>(port / 10);
  } while (port != 0);
  while (n > 0) {
    t.append(digits[--n]);
  }
  return t.str();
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
