#include "xnet/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace bm::xnet {
namespace {

IP v6(std::initializer_list<uint16_t> groups) {
  uint8_t b[16] = {};
  int i = 0;
  for (uint16_t g : groups) {
    b[i++] = static_cast<uint8_t>(g >> 8);
    b[i++] = static_cast<uint8_t>(g);
  }
  return IP::fromBytes(b);
}

TEST(FormatIPTest, WritesRfc5952Texts) {
  struct Case {
    IP ip;
    std::string want;      // MappedForm::kIPv4 (Go's form)
    std::string want_rfc;  // MappedForm::kRfc5952
  };
  const Case cases[] = {
      {IP::v4(10, 0, 0, 5), "10.0.0.5", "10.0.0.5"},
      {IP::v4(0, 0, 0, 0), "0.0.0.0", "0.0.0.0"},
      {IP::v4(255, 255, 255, 255), "255.255.255.255", "255.255.255.255"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::", "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1", "::1"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::", "1::"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1", "2001:0:0:1::1"},
      // A single zero group is never shortened.
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {v6({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {v6({0xABCD, 0xEF, 0, 0, 0, 0, 0x0a0b, 0xffff}), "abcd:ef::a0b:ffff", "abcd:ef::a0b:ffff"},
      {v6({0xfe80, 0, 0, 0, 0x1ff, 0xfe23, 0x4567, 0x890a}), "fe80::1ff:fe23:4567:890a",
       "fe80::1ff:fe23:4567:890a"},
      // Mapped IPv4, including the mapped 0.0.0.0 that reads ::ffff:0:0 in hexadecimal.
      {v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0005}), "10.0.0.5", "::ffff:10.0.0.5"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), "0.0.0.0", "::ffff:0.0.0.0"},
      // Not mapped: ::ffff:0:0:0, the IPv4-compatible ::1.2.3.4 and the translated ::ffff:0:a.b.c.d
      // are plain hexadecimal groups (glibc writes the last two with a dotted tail).
      {v6({0, 0, 0, 0, 0xffff, 0, 0, 0}), "::ffff:0:0:0", "::ffff:0:0:0"},
      {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304", "::102:304"},
      {v6({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), "::ffff:0:102:304", "::ffff:0:102:304"},
      {v6({0, 0, 0, 0, 0, 0xfffe, 0, 0}), "::fffe:0:0", "::fffe:0:0"},
      {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {IP(), "<nil>", "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_rfc);
    EXPECT_EQ(formatIP(c.ip).view(), c.want);
    EXPECT_EQ(formatIP(c.ip, MappedForm::kRfc5952).view(), c.want_rfc);
    EXPECT_EQ(c.ip.str(), c.want);
    if (!c.ip.empty()) {
      // The text parses back to the same address (the 4-byte form for a mapped one).
      std::optional<IP> back = parseIP(c.want_rfc);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->unmap(), c.ip.unmap());
    }
  }
  const uint8_t odd[3] = {1, 0xab, 2};
  EXPECT_EQ(formatIP(odd).view(), "?01ab02");
}

// Every pattern of zero groups agrees with inet_ntop, leaving out the addresses where inet_ntop
// departs from RFC 5952 (mapped ones and those whose first six groups are zero: it writes a dotted
// tail for them).
TEST(FormatIPTest, AgreesWithInetNtopOnPlainAddresses) {
  uint8_t b[16];
  for (unsigned mask = 0; mask < 256; ++mask) {
    for (unsigned i = 0; i < 8; ++i) {
      uint16_t g = (mask >> i) & 1 ? 0 : static_cast<uint16_t>(0x1000 * i + 0x0a0 + mask);
      b[2 * i] = static_cast<uint8_t>(g >> 8);
      b[2 * i + 1] = static_cast<uint8_t>(g);
    }
    IP ip = IP::fromBytes(b);
    if (ip.isV4Mapped() || (mask & 0x3f) == 0x3f) {
      continue;  // mapped, or the first six groups zero (inet_ntop's dotted tail)
    }
    char want[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b, want, sizeof want), nullptr);
    SCOPED_TRACE(want);
    EXPECT_EQ(formatIP(ip).view(), want);
  }
}

TEST(FormatIPTest, AddressAndPort) {
  EXPECT_EQ(formatIPPort(IP::v4(192, 168, 1, 20), 6379).view(), "192.168.1.20:6379");
  EXPECT_EQ(formatIPPort(v6({0, 0, 0, 0, 0, 0, 0, 1}), 6379).view(), "[::1]:6379");
  EXPECT_EQ(formatIPPort(v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 5}), 80).view(), "10.0.0.5:80");
  EXPECT_EQ(formatIPPort(v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 5}), 80, MappedForm::kRfc5952).view(),
            "[::ffff:10.0.0.5]:80");
  EXPECT_EQ(formatIPPort(v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
                         65535, MappedForm::kRfc5952)
                .view(),
            "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535");
  EXPECT_EQ(formatIPPort(IP::v4(0, 0, 0, 0), 0).view(), "0.0.0.0:0");
}

TEST(ParseIPTest, FollowsGoRules) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;  // formatIP(kRfc5952) of the result
    size_t size = 0;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"010.0.0.1", std::nullopt},  // leading zeros are refused (Go 1.17 and later)
      {"1.2.3.00", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4%eth0", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"::", "::", 16},
      {"::1", "::1", 16},
      {"1::", "1::", 16},
      {"FE80::A:b", "fe80::a:b", 16},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1", 16},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 16},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 16},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 16},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"::1:2:3:4:5:6:7:8", std::nullopt},  // "::" must stand for at least one group
      {"1:2:3:4:5:6:7", std::nullopt},
      {":::", std::nullopt},
      {"1:::2", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"1:", std::nullopt},
      {":1", std::nullopt},
      {"1:2:", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},  // zones are refused
      {"fe80::1%", std::nullopt},
      {"%eth0", std::nullopt},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 16},
      {"::FFFF:10.0.0.5", "::ffff:10.0.0.5", 16},
      {"::1.2.3.4", "::102:304", 16},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 16},
      {"1::5:6:1.2.3.4", "1::5:6:102:304", 16},
      {"1:2:3:4:5:1.2.3.4", std::nullopt},  // the tail must fill the last two groups
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"::1:2:3:4:5:6:1.2.3.4", std::nullopt},
      {"::ffff:010.0.0.1", std::nullopt},
      {"::ffff:1.2.3", std::nullopt},
      {"::ffff:1.2.3.4:5", std::nullopt},
      {"::a.1.2.3", std::nullopt},
      {"::1.2.3.4::", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IP> ip = parseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.want.has_value());
    if (ip) {
      EXPECT_EQ(formatIP(*ip, MappedForm::kRfc5952).view(), *c.want);
      EXPECT_EQ(ip->size(), c.size);
    }
  }
}

TEST(ParseIPTest, MappedAddressUnmapsToFourBytes) {
  std::optional<IP> ip = parseIP("::ffff:10.0.0.5");
  ASSERT_TRUE(ip.has_value());
  EXPECT_TRUE(ip->isV4Mapped());
  EXPECT_EQ(ip->unmap(), IP::v4(10, 0, 0, 5));
  EXPECT_EQ(parseIP("::1")->unmap(), *parseIP("::1"));
}

TEST(ParsePortTest, DigitsUpTo65535) {
  struct Case {
    std::string_view text;
    std::optional<uint16_t> want;
  };
  for (const Case& c : {Case{"0", 0}, Case{"6379", 6379}, Case{"65535", 65535},
                        Case{"0006379", 6379}, Case{"00000000000000000000080", 80},
                        Case{"65536", std::nullopt}, Case{"99999999999999999999", std::nullopt},
                        Case{"", std::nullopt}, Case{"+80", std::nullopt}, Case{"-0", std::nullopt},
                        Case{"80 ", std::nullopt}, Case{"8a", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePort(c.text), c.want);
  }
}

}  // namespace
}  // namespace bm::xnet
