#include "agents/proto/tcp/sniffer/filter/filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "testing/test_kit.h"
#include "xnet/ip.h"

namespace bm::proto::tcp::sniffer::filter {
namespace {

using pcap::devices::Netdevice;
using pcap::devices::TcpAddr;

Netdevice device(const std::vector<std::pair<const char*, uint16_t>>& binds) {
  Netdevice d;
  d.Name = "eth0";
  for (const auto& [ip, port] : binds) {
    d.Binds.push_back(TcpAddr{xnet::parseIP(ip).value(), port, ""});
  }
  return d;
}

// Compiles the filter as libpcap would for a handle of `linkType`; answers libpcap's error.
std::string compileError(const std::string& filter, int linkType) {
  pcap_t* p = pcap_open_dead(linkType, 262144);
  if (p == nullptr) {
    return "pcap_open_dead failed";
  }
  bpf_program prog{};
  std::string err;
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    err = pcap_geterr(p);
  } else {
    pcap_freecode(&prog);
  }
  pcap_close(p);
  return err;
}

TEST(ComposeBpfTest, Filters) {
  struct Case {
    const char* name;
    Netdevice dev;
    int vlanLevel, vlanId;
    uint8_t subsampling;
    int linkType;
    std::string want;
    bool hasIPv6;
  };
  const std::string one =
      "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src "
      "port 6379))";
  const std::vector<Case> cases = {
      {"one bind", device({{"10.0.0.5", 6379}}), 0, 0, 0, 1, one, false},
      {"shared port", device({{"10.0.0.5", 6379}, {"10.0.0.6", 6379}}), 0, 0, 0, 1,
       "ip proto \\tcp and ((dst port 6379 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or (src "
       "port 6379 and (src host 10.0.0.5 or src host 10.0.0.6)))",
       false},
      {"two ports", device({{"10.0.0.5", 6379}, {"10.0.0.5", 6380}}), 0, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src "
       "port 6379) or (dst host 10.0.0.5 and dst port 6380) or (src host 10.0.0.5 and src port "
       "6380))",
       false},
      {"ipv6 anywhere", device({{"10.0.0.5", 6379}, {"::1", 6380}}), 0, 0, 0, 113,
       "tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src port 6379) "
       "or (dst host ::1 and dst port 6380) or (src host ::1 and src port 6380))",
       true},
      {"ipv6 shared port", device({{"10.0.0.5", 6379}, {"::1", 6379}}), 0, 0, 0, 113,
       "tcp and ((dst port 6379 and (dst host 10.0.0.5 or dst host ::1)) or (src port 6379 and "
       "(src host 10.0.0.5 or src host ::1)))",
       true},
      {"mapped is ipv4", device({{"::ffff:10.0.0.5", 6379}}), 0, 0, 0, 1, one, false},
      {"subsampling 2", device({{"10.0.0.5", 6379}}), 0, 0, 2, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&3=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]&3=0))",
       false},
      {"subsampling 7", device({{"10.0.0.5", 6379}}), 0, 0, 7, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&127=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]&127=0))",
       false},
      {"subsampling 8", device({{"10.0.0.5", 6379}}), 0, 0, 8, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]=0))",
       false},
      {"subsampling 9 as 8", device({{"10.0.0.5", 6379}}), 0, 0, 9, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]=0) or (src host "
       "10.0.0.5 and src port 6379 and tcp[3]=0))",
       false},
      {"subsampling 256 as a byte", device({{"10.0.0.5", 6379}}), 0, 0, static_cast<uint8_t>(256),
       1, one, false},
      {"subsampled shared port", device({{"10.0.0.5", 6379}, {"::1", 6379}}), 0, 0, 1, 1,
       "tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&1=0) or (src host 10.0.0.5 and "
       "src port 6379 and tcp[3]&1=0) or (dst host ::1 and dst port 6379) or (src host ::1 and "
       "src port 6379))",
       true},
      {"vlan on ethernet", device({{"10.0.0.5", 6379}}), 2, 100, 0, 1,
       "(" + one + ") or ((vlan 100) and (" + one + ")) or (vlan and (" + one + "))", false},
      {"vlan without id", device({{"10.0.0.5", 6379}}), 1, 0, 0, 1,
       "(" + one + ") or (vlan and (" + one + "))", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ComposedFilter> r = composeBPF(c.vlanLevel, c.vlanId, c.subsampling, c.dev, c.linkType);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->filter, c.want);
    EXPECT_EQ(r->hasIPv6, c.hasIPv6);
    EXPECT_EQ(compileError(r->filter, c.linkType), "");
    if (c.vlanLevel == 0) {
      EXPECT_EQ(compileError(r->filter, c.linkType == 1 ? 113 : 1), "");
    }
  }
}

TEST(ComposeBpfTest, VlanOnCookedCaptureKeepsThePlainFilterAndSaysSo) {
  testkit::TempDir tmp;
  std::string path = tmp.file("log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  log::UseDestination(log::fdDestination(fd));
  Netdevice dev = device({{"10.0.0.5", 6379}});
  dev.Name = "any";
  Result<ComposedFilter> r = composeBPF(2, 100, 0, dev, 113);
  log::UseDestination(log::fdDestination(STDERR_FILENO));
  ::close(fd);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->filter,
            "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and "
            "src port 6379))");
  std::string line = testkit::slurp(path);
  EXPECT_NE(line.find("Cannot support VLAN in any due to DLT: 113 != DLT_EN10MB\n"),
            std::string::npos)
      << line;
  // A plain line: no level name.
  EXPECT_EQ(line.find("[INFO]"), std::string::npos) << line;
}

TEST(ComposeBpfTest, DeviceWithoutBindsOrWithAnError) {
  Netdevice empty;
  empty.Name = "eth1";
  Result<ComposedFilter> r = composeBPF(0, 0, 0, empty, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "composeBPF error: " + empty.String());

  Netdevice broken = device({{"10.0.0.5", 6379}});
  broken.Err = Error("no such device");
  r = composeBPF(0, 0, 0, broken, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "composeBPF error: " + broken.String());
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer::filter
