// The one IP-address parser and formatter of the agent. Every address text the agent writes (server
// bindings, the frame decoder's source and destination texts, log lines) comes from here, so that
// two texts of one address always compare equal.
//
// Parsing follows the rules of Go's net.ParseIP: dotted IPv4 with exactly four fields and no
// leading zeros; IPv6 in the standard text form, with an optional embedded IPv4 tail; zones
// ("fe80::1%eth0") are refused. Formatting follows RFC 5952 (lower case, no leading zeros in a
// group, the longest run of two or more zero groups as "::", the first of equally long runs).
//
// Everything here is a plain function without shared state, callable from any thread, and neither
// parsing nor formatting allocates: texts are written into a fixed buffer returned by value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bm::xnet {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address in network byte order. A default IP has size 0.
class IP {
 public:
  IP() = default;
  static IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // From 4 or 16 bytes; any other length gives an IP of size 0.
  static IP fromBytes(std::span<const uint8_t> bytes);
  // The IPv6 unspecified address "::".
  static IP v6Unspecified();

  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool is4() const { return size_ == 4; }
  bool is16() const { return size_ == 16; }
  // A 16-byte address of the form ::ffff:a.b.c.d.
  bool isV4Mapped() const;
  // The 4-byte form of an IPv4 address or of an IPv4-mapped IPv6 address; otherwise the address as
  // it is.
  IP unmap() const;

  // The text form of formatIP (mapped addresses as dotted IPv4). Allocates.
  std::string str() const;

  bool operator==(const IP& other) const { return size_ == other.size_ && bytes_ == other.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t size_ = 0;
};

// A text written into a fixed buffer: large enough for "[" + the longest IPv6 text + "]:65535".
class AddrText {
 public:
  static constexpr size_t kCapacity = 64;

  std::string_view view() const { return {buf_.data(), len_}; }
  std::string str() const { return std::string(view()); }
  size_t size() const { return len_; }
  bool operator==(std::string_view s) const { return view() == s; }

  // Appending past the capacity is cut off silently (never happens for the texts made here).
  void append(char c) {
    if (len_ < kCapacity) {
      buf_[len_++] = c;
    }
  }
  void append(std::string_view s) {
    for (char c : s) {
      append(c);
    }
  }

 private:
  std::array<char, kCapacity> buf_{};
  size_t len_ = 0;
};

// How formatIP writes an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
enum class MappedForm {
  kIPv4,     // as the plain dotted IPv4 address, as Go's net.IP String does ("10.0.0.5")
  kRfc5952,  // in the form RFC 5952 recommends ("::ffff:10.0.0.5")
};

// Longest text formatIP writes for a 4- or 16-byte address (45).
inline constexpr size_t kMaxIPTextLen = 45;

// The text of an address of 4 bytes (dotted decimal) or 16 bytes (RFC 5952). An empty span gives
// "<nil>"; any other length gives "?" and the bytes in hexadecimal (at most 24 bytes shown), as Go
// does.
AddrText formatIP(std::span<const uint8_t> addr, MappedForm mapped = MappedForm::kIPv4);
inline AddrText formatIP(const IP& ip, MappedForm mapped = MappedForm::kIPv4) {
  return formatIP(ip.bytes(), mapped);
}

// "a.b.c.d:port" for a 4-byte address (and, with MappedForm::kIPv4, for a mapped one); otherwise
// "[" + the IPv6 text + "]:port".
AddrText formatIPPort(std::span<const uint8_t> addr, uint16_t port,
                      MappedForm mapped = MappedForm::kIPv4);
inline AddrText formatIPPort(const IP& ip, uint16_t port, MappedForm mapped = MappedForm::kIPv4) {
  return formatIPPort(ip.bytes(), port, mapped);
}

// Parses an address text by Go's net.ParseIP rules. An IPv4 text gives 4 bytes, an IPv6 text
// (mapped ones included) 16 bytes. Nothing for anything else, zones included.
std::optional<IP> parseIP(std::string_view text);

// Parses a port: one or more decimal digits (leading zeros allowed) with a value of at most 65535.
std::optional<uint16_t> parsePort(std::string_view text);

}  // namespace bm::xnet
