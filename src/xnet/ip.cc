#include "xnet/ip.h"

#include <algorithm>

#include "core/text/ascii.h"

namespace bm::xnet {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void appendDecimal(AddrText& out, unsigned v) {
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) {
    out.append(digits[--n]);
  }
}

void appendDotted(AddrText& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      out.append('.');
    }
    appendDecimal(out, b[i]);
  }
}

// A 16-bit group in lower-case hexadecimal without leading zeros.
void appendGroup(AddrText& out, unsigned g) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned nibble = (g >> shift) & 0xf;
    if (nibble != 0 || started || shift == 0) {
      out.append(kHexDigits[nibble]);
      started = true;
    }
  }
}

bool hasMappedPrefix(const uint8_t* b) {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b);
}

void appendIPv6(AddrText& out, const uint8_t* b, MappedForm mapped) {
  if (hasMappedPrefix(b)) {
    if (mapped == MappedForm::kRfc5952) {
      out.append("::ffff:");
    }
    appendDotted(out, b + 12);
    return;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  }
  // The longest run of at least two zero groups; the first one wins a tie.
  int best_start = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_len) {
      out.append(':');
    }
    appendGroup(out, groups[i]);
  }
}

// Dotted IPv4 as Go's netip parses it: exactly four fields of 0 to 255, no leading zeros, nothing
// else.
bool parseIPv4(std::string_view s, uint8_t* out) {
  unsigned val = 0;
  int digits = 0;
  int pos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) {
        return false;  // leading zero
      }
      val = val * 10 + static_cast<unsigned>(c - '0');
      ++digits;
      if (val > 255) {
        return false;
      }
    } else if (c == '.') {
      if (digits == 0 || i == s.size() - 1 || pos == 3) {
        return false;
      }
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos < 3 || digits == 0) {
    return false;
  }
  out[3] = static_cast<uint8_t>(val);
  return true;
}

// IPv6 text as Go's netip parses it, without zones.
bool parseIPv6(std::string_view s, uint8_t* ip) {
  std::fill(ip, ip + 16, 0);
  int ellipsis = -1;  // byte position of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      return true;
    }
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      int h = text::hexDigitValue(s[off]);
      if (h < 0) {
        break;
      }
      if (off > 3) {
        return false;  // more than four digits in a group
      }
      acc = (acc << 4) + static_cast<unsigned>(h);
    }
    if (off == 0) {
      return false;
    }
    if (off < s.size() && s[off] == '.') {
      // An embedded IPv4 tail: only in the last two groups, or anywhere after a "::".
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) {
        return false;
      }
      if (!parseIPv4(s, ip + i)) {
        return false;
      }
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) {
      break;
    }
    if (s[0] != ':' || s.size() == 1) {
      return false;
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) {
        return false;  // a second "::"
      }
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) {
        break;
      }
    }
  }
  if (!s.empty()) {
    return false;
  }
  if (i < 16) {
    if (ellipsis < 0) {
      return false;
    }
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) {
      ip[j + n] = ip[j];
    }
    std::fill(ip + ellipsis, ip + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  return true;
}

}  // namespace

IP IP::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  ip.size_ = 4;
  return ip;
}

IP IP::fromBytes(std::span<const uint8_t> bytes) {
  IP ip;
  if (bytes.size() == 4 || bytes.size() == 16) {
    std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
    ip.size_ = static_cast<uint8_t>(bytes.size());
  }
  return ip;
}

IP IP::v6Unspecified() {
  IP ip;
  ip.size_ = 16;
  return ip;
}

bool IP::isV4Mapped() const { return size_ == 16 && hasMappedPrefix(bytes_.data()); }

IP IP::unmap() const {
  if (!isV4Mapped()) {
    return *this;
  }
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IP::str() const { return formatIP(*this).str(); }

AddrText formatIP(std::span<const uint8_t> addr, MappedForm mapped) {
  AddrText out;
  if (addr.size() == 4) {
    appendDotted(out, addr.data());
  } else if (addr.size() == 16) {
    appendIPv6(out, addr.data(), mapped);
  } else if (addr.empty()) {
    out.append("<nil>");
  } else {
    out.append('?');
    for (size_t i = 0; i < addr.size() && i < 24; ++i) {
      out.append(kHexDigits[addr[i] >> 4]);
      out.append(kHexDigits[addr[i] & 0xf]);
    }
  }
  return out;
}

AddrText formatIPPort(std::span<const uint8_t> addr, uint16_t port, MappedForm mapped) {
  AddrText out;
  bool plain = addr.size() == 4 ||
               (addr.size() == 16 && mapped == MappedForm::kIPv4 && hasMappedPrefix(addr.data()));
  if (plain) {
    out.append(formatIP(addr, mapped).view());
  } else {
    out.append('[');
    out.append(formatIP(addr, mapped).view());
    out.append(']');
  }
  out.append(':');
  appendDecimal(out, port);
  return out;
}

std::optional<IP> parseIP(std::string_view text) {
  // The first '.' or ':' decides the family, as in Go.
  for (char c : text) {
    if (c == '.') {
      uint8_t b[4];
      if (!parseIPv4(text, b)) {
        return std::nullopt;
      }
      return IP::v4(b[0], b[1], b[2], b[3]);
    }
    if (c == ':') {
      uint8_t b[16];
      if (!parseIPv6(text, b)) {
        return std::nullopt;
      }
      return IP::fromBytes(b);
    }
    if (c == '%') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned val = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    val = val * 10 + static_cast<unsigned>(c - '0');
    if (val > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<uint16_t>(val);
}

}  // namespace bm::xnet
