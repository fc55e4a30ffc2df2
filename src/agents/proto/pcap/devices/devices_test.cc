#include "agents/proto/pcap/devices/devices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/text/sprint.h"
#include "log/log.h"

namespace bm::proto::pcap::devices {
namespace {

class FakeAddresses final : public AddressSource {
 public:
  explicit FakeAddresses(std::vector<NetInterface> itfs) : itfs_(std::move(itfs)) {}
  FakeAddresses(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Result<std::vector<NetInterface>> Interfaces() const override {
    if (err_) {
      return Err(*err_);
    }
    return itfs_;
  }

 private:
  std::vector<NetInterface> itfs_;
  std::optional<Error> err_;
};

const FakeAddresses kHost({
    {"lo", kFlagUp | kFlagLoopback | kFlagRunning, {"127.0.0.1/8"}, std::nullopt},
    {"eth0", kFlagUp | kFlagBroadcast | kFlagMulticast, {"10.0.0.5/24", "fe80::1/64"}, {}},
    {"eth1", kFlagUp, {}, std::nullopt},
    {"eth2", kFlagUp, {}, Error("route ip+net: netlinkrib: permission denied")},
});

Result<std::vector<xnet::IP>> fakeResolver(const std::string& host) {
  if (host == "redis.local") {
    return std::vector<xnet::IP>{*xnet::parseIP("2001:db8::7"), xnet::IP::v4(10, 0, 0, 7)};
  }
  return Err("lookup " + host + ": no such host");
}

Sources fake(const AddressSource& a = kHost) {
  Sources s;
  s.addrs = &a;
  s.resolver = fakeResolver;
  s.pcap = [] { return Result<std::vector<Interface>>(std::vector<Interface>{}); };
  return s;
}

std::string bindsText(const Netdevice& d) {
  std::string out;
  for (const TcpAddr& b : d.Binds) {
    out += out.empty() ? "" : ",";
    out += b.String();
  }
  return out;
}

TEST(DenormalizeBindingsTest, Table) {
  struct Case {
    std::string_view bindings;
    bool v6;
    std::string device;
    std::string want;  // binds joined by ','
    std::string err;   // empty: no error
    bool loopback = false;
  };
  const Case cases[] = {
      {"0.0.0.0:6379", false, "any", "10.0.0.5:6379,127.0.0.1:6379", ""},
      {"[::]:6379", false, "any", "10.0.0.5:6379,127.0.0.1:6379", ""},
      {"[::]:6379", true, "any", "10.0.0.5:6379,127.0.0.1:6379,[fe80::1]:6379", ""},
      {"0.0.0.0:6379", true, "any", "10.0.0.5:6379,127.0.0.1:6379", ""},
      {"10.0.0.5:6379,10.0.0.5:6379", false, "any", "10.0.0.5:6379", ""},
      {"0.0.0.0:6379,10.0.0.5:6379", false, "any", "10.0.0.5:6379,127.0.0.1:6379", ""},
      {"[2001:db8::1]:6379", false, "any", "", ""},
      {"[2001:db8::1]:6379", true, "any", "[2001:db8::1]:6379", ""},
      {"[fe80::1%eth0]:6379", true, "any", "[fe80::1%eth0]:6379", ""},
      {"[::ffff:10.0.0.9]:6379", false, "any", "10.0.0.9:6379", ""},
      {"10.0.0.5:6379,bogus,nohost.example:1,10.0.0.6:6380", false, "any",
       "10.0.0.5:6379,10.0.0.6:6380", ""},
      {"redis.local:6379", true, "any", "10.0.0.7:6379", ""},
      {"[redis.local]:6379", true, "any", "[2001:db8::7]:6379", ""},
      {"0.0.0.0:6379", false, std::string(kTestDevice), "127.0.0.1:6379", ""},
      {"[::]:6379", true, std::string(kTestDevice), "127.0.0.1:6379,[::1]:6379", ""},
      {"0.0.0.0:6379", false, "lo", "127.0.0.1:6379", "", true},
      {"0.0.0.0:6379", true, "eth0", "10.0.0.5:6379", ""},
      {"[::]:6379", true, "eth0", "10.0.0.5:6379,[fe80::1]:6379", ""},
      {"0.0.0.0:6379", false, "eth1", "", ""},   // no addresses
      {"0.0.0.0:6379", false, "eth2", "", ""},   // addresses cannot be listed
      {"0.0.0.0:6379", false, "wlan9", "", ""},  // no such interface
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} v6={} on {}", c.bindings, c.v6, c.device));
    Netdevice d = DenormalizeBindings(c.bindings, c.v6, false, c.device, fake());
    EXPECT_EQ(d.Name, c.device);
    EXPECT_EQ(bindsText(d), c.want);
    EXPECT_EQ(d.Err ? d.Err->text() : "", c.err);
    EXPECT_EQ(d.IsLoopback, c.loopback);
  }
}

TEST(DenormalizeBindingsTest, DevicesThatCannotBeUsed) {
  const FakeAddresses failing(Error("route ip+net: netlinkrib: too many open files"));
  const FakeAddresses empty(std::vector<NetInterface>{{"lo", kFlagUp, {}, std::nullopt}});
  const FakeAddresses garbage(
      std::vector<NetInterface>{{"tun0", kFlagUp, {"not-an-ip/8"}, std::nullopt}});
  struct Case {
    const AddressSource* src;
    std::string device;
    std::string err;
  };
  const Case cases[] = {
      {&failing, "any",
       "iface any error retrieving addresses: route ip+net: netlinkrib: too many open files"},
      {&empty, "any", "iface any error retrieving addresses: "},
      {&garbage, "tun0", "iface tun0 does not support IPv4 nor IPv6"},
      {&garbage, "any", "iface any does not support IPv4 nor IPv6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Netdevice d = DenormalizeBindings("0.0.0.0:6379", true, false, c.device, fake(*c.src));
    ASSERT_TRUE(d.Err);
    EXPECT_EQ(d.Err->text(), c.err);
    EXPECT_TRUE(d.Binds.empty());
    // Left out of the capture devices.
    EXPECT_TRUE(GetCaptureDevices(c.device, "0.0.0.0:6379", true, true, fake(*c.src)).empty());
  }
  std::vector<Netdevice> devs = GetCaptureDevices("", "0.0.0.0:6379", false, true, fake());
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].String(), "any(10.0.0.5:6379 | 127.0.0.1:6379)");
}

// Every look-up runs through the namespace runner, on whatever thread the runner chooses, and the
// result comes back to the caller; an exception inside reaches the caller too.
TEST(DenormalizeBindingsTest, LookUpsRunThroughTheNamespaceRunner) {
  int runs = 0;
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on = caller;
  Sources s = fake();
  s.inNamespace = [&](const std::function<void()>& fn) {
    ++runs;
    std::exception_ptr error;
    std::thread([&] {
      ran_on = std::this_thread::get_id();
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    }).join();
    if (error) {
      std::rethrow_exception(error);
    }
  };
  Netdevice d = DenormalizeBindings("0.0.0.0:6379", false, true, "any", s);
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(d.String(), "any(10.0.0.5:6379 | 127.0.0.1:6379)");
  std::vector<Netdevice> devs = GetCaptureDevices("", "0.0.0.0:6379", false, true, s);
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].String(), d.String());

  s.resolver = [](const std::string&) -> Result<std::vector<xnet::IP>> {
    throw std::runtime_error("resolver broke");
  };
  EXPECT_THROW((void)DenormalizeBindings("redis.local:6379", false, true, "any", s),
               std::runtime_error);
  EXPECT_EQ(runs, 3);
}

TEST(NetdeviceTest, PortAndString) {
  auto addr = [](std::string_view item) { return *resolveTcpAddr(item, fakeResolver); };
  Netdevice lo{"lo", {addr("127.0.0.1:6379")}, true, std::nullopt};
  EXPECT_EQ(lo.String(), "lo(IsLoopback 127.0.0.1:6379)");
  EXPECT_EQ(lo.Port(), 6379);
  Netdevice two{"any", {addr("10.0.0.5:6379"), addr("10.0.0.6:6380")}, false, std::nullopt};
  EXPECT_EQ(two.Port(), -1);
  EXPECT_EQ(two.String(), "any(10.0.0.5:6379 | 10.0.0.6:6380)");
  Netdevice bad{"x", {}, true, Error("no")};
  EXPECT_EQ(bad.String(), "x(Error IsLoopback )");
  EXPECT_EQ(bad.Port(), -1);
  Netdevice v6{"any", {addr("[fe80::1%eth0]:1"), addr("[::1]:1")}, false, std::nullopt};
  EXPECT_EQ(v6.String(), "any([fe80::1%eth0]:1 | [::1]:1)");
  EXPECT_EQ(v6.Port(), 1);
}

TEST(ResolveTcpAddrTest, Errors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"10.0.0.5", "address 10.0.0.5: missing port in address"},
      {"::1:6379", "address ::1:6379: too many colons in address"},
      {"[::1:6379", "address [::1:6379: missing ']' in address"},
      {"10.0.0.5:99999", "address 99999: invalid port"},
      {":6379", "address :6379: missing host"},
      {"nohost.example:1", "lookup nohost.example: no such host"},
  };
  for (const auto& [item, want] : cases) {
    SCOPED_TRACE(item);
    Result<TcpAddr> r = resolveTcpAddr(item, fakeResolver);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(DenormalizeBindingsTest, LogLinesAndQuietMode) {
  log::SetLevel(log::DEBUG);
  testing::internal::CaptureStderr();
  Netdevice loud =
      DenormalizeBindings("[::]:6379,[2001:db8::1]:6379,bad", false, false, "any", fake());
  std::string err = testing::internal::GetCapturedStderr();
  const std::string_view want[] = {
      "[INFO] ",
      "bindingscsv [::]:6379,[2001:db8::1]:6379,bad iface any",
      "iface any addresses: [127.0.0.1/8 10.0.0.5/24 fe80::1/64]",
      "ResolveTCPAddr [::]:6379 => [::]:6379 (IPv6) => 0.0.0.0:6379 (IPv4)",
      "[DEBUG] ",
      "tcpAddr IP IsUnspecified",
      "if 10.0.0.5/24 ip 10.0.0.5 (IPv4)",
      "if fe80::1/64 ip fe80::1 (IPv6) -- skipping (bind is IPv4)",
      "ResolveTCPAddr [2001:db8::1]:6379 => [2001:db8::1]:6379 (IPv6) -- skipping (specific IPv6)",
      "[WARN] ",
      "Unable to resolve TCP address bad: address bad: missing port in address",
      "Bind: 10.0.0.5:6379 (IPv4)",
      "Bind: 127.0.0.1:6379 (IPv4)",
  };
  for (std::string_view w : want) {
    EXPECT_NE(err.find(w), std::string::npos) << w << "\n" << err;
  }

  // The same runs quiet write nothing, whatever the level, and give the same results.
  testing::internal::CaptureStderr();
  Netdevice quiet =
      DenormalizeBindings("[::]:6379,[2001:db8::1]:6379,bad", false, true, "any", fake());
  Netdevice quiet_named = DenormalizeBindings("0.0.0.0:6379", false, true, "wlan9", fake());
  std::vector<Netdevice> quiet_devs = GetCaptureDevices("eth0", "10.0.0.5:1", false, true, fake());
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("bindingscsv"), std::string::npos);
  EXPECT_EQ(quiet.String(), loud.String());
  EXPECT_EQ(quiet_named.String(), "wlan9()");
  log::SetLevel(log::INFO);

  testing::internal::CaptureStderr();
  DenormalizeBindings("10.0.0.5:6379", false, false, "wlan9", fake());
  DenormalizeBindings("10.0.0.5:6379", false, false, "eth1", fake());
  DenormalizeBindings("10.0.0.5:6379", false, false, "eth0", fake());
  err = testing::internal::GetCapturedStderr();
  for (std::string_view w : {"no iface matches wlan9", "iface eth1 has no addr",
                             "iface eth0 has addr: [10.0.0.5/24 fe80::1/64]"}) {
    EXPECT_NE(err.find(w), std::string::npos) << w << "\n" << err;
  }
}

TEST(InterfaceLogTest, Lines) {
  Sources s = fake();
  s.pcap = [] {
    return Result<std::vector<Interface>>(std::vector<Interface>{
        {"eth0", "", {}, {{10, 0, 0, 5}}, pcap::kFlagUp},
        {"lo",
         "",
         {},
         {{127, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
         pcap::kFlagUp | pcap::kFlagLoopback},
    });
  };
  testing::internal::CaptureStderr();
  logInterfaceLists(s);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("IFlist/pcap: <Iface: eth0 Flags: up Addrs: [10.0.0.5]> <Iface: lo Flags: "
                     "up|loopback Addrs: [127.0.0.1 ::1]>\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("IFlist/net: <Iface: lo Flags: up|loopback|running Addrs: [127.0.0.1/8]> "
                     "<Iface: eth0 Flags: up|broadcast|multicast Addrs: [10.0.0.5/24 fe80::1/64]> "
                     "<Iface: eth1 Flags: up Addrs: []> <Iface: eth2 Flags: up Addrs: []>\n"),
            std::string::npos)
      << err;

  const FakeAddresses failing(Error("netlinkrib: permission denied"));
  Sources f = fake(failing);
  f.pcap = [] { return Result<std::vector<Interface>>(Err("socket: Operation not permitted")); };
  testing::internal::CaptureStderr();
  logInterfaceLists(f);
  f.pcap = [] { return Result<std::vector<Interface>>(std::vector<Interface>{}); };
  const FakeAddresses none(std::vector<NetInterface>{});
  f.addrs = &none;
  logInterfaceLists(f);
  err = testing::internal::GetCapturedStderr();
  for (std::string_view w : {"IFlist/pcap: cannot list network interfaces: socket: Operation not "
                             "permitted",
                             "IFlist/net: cannot list network interfaces: netlinkrib: permission "
                             "denied",
                             "IFlist/pcap: no network interfaces detected",
                             "IFlist/net: no network interfaces detected"}) {
    EXPECT_NE(err.find(w), std::string::npos) << w << "\n" << err;
  }
  EXPECT_EQ(flagsText(0), "0");
}

TEST(SniffableDeviceIPsTest, Table) {
  const FakeAddresses host({
      {"lo", kFlagLoopback, {"127.0.0.1/8", "::1/128"}, std::nullopt},
      {"eth0", kFlagUp, {"10.0.0.5/24", "fe80::1/64", "2001:db8::5/64"}, std::nullopt},
      {"eth1", kFlagUp, {"10.0.0.5/24", "169.254.1.1/16", "192.168.1.2/24"}, std::nullopt},
      {"veth-eth9", kFlagUp, {"224.0.0.1/4", "255.255.255.255/32", "0.0.0.0/0", "x"}, {}},
      {"wg0", kFlagUp, {"100.64.0.1/10", "ff02::1/16"}, std::nullopt},
  });
  struct Case {
    std::string pattern;
    bool v6;
    std::string want;
  };
  const Case cases[] = {
      {"^eth", false, "[10.0.0.5 192.168.1.2]"},
      {"^eth", true, "[10.0.0.5 2001:db8::5 192.168.1.2]"},
      {"eth", false, "[10.0.0.5 192.168.1.2]"},  // veth-eth9 matches but has nothing global
      {"^(lo|wg)", true, "[100.64.0.1]"},
      {"^eth0$", true, "[10.0.0.5 2001:db8::5]"},
      {"nomatch", true, "[]"},
      {"(", true, "[]"},  // invalid pattern
      {"", false, "[10.0.0.5 192.168.1.2 100.64.0.1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<std::string> got;
    for (const xnet::IP& ip : SniffableDeviceIPs(c.pattern, c.v6, host)) {
      got.push_back(ip.str());
    }
    EXPECT_EQ(text::ValueText(got), c.want);
  }
  const FakeAddresses failing(Error("no"));
  EXPECT_TRUE(SniffableDeviceIPs("", true, failing).empty());
}

// Real interfaces: a private namespace with a veth pair, needs root and iproute2.
class VethNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::system("ip netns list >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs root and ip netns";
    }
    ns_ = fmt::format("bmdev{}", ::getpid());
    std::string cmd = fmt::format(
        "ip netns add {0} && ip -n {0} link set lo up && "
        "ip -n {0} link add veth0 type veth peer name veth1 && "
        "ip -n {0} addr add 10.0.0.5/24 dev veth0 && ip -n {0} link set veth0 up && "
        "ip -n {0} link set veth1 up",
        ns_);
    created_ = true;
    if (std::system(cmd.c_str()) != 0) {
      GTEST_SKIP() << "cannot set up namespace " << ns_;
    }
  }
  void TearDown() override {
    if (created_) {
      (void)!std::system(fmt::format("ip netns del {} 2>/dev/null", ns_).c_str());
    }
  }

  // Runs fn on a thread inside the namespace.
  template <class F>
  auto inside(F fn) {
    std::optional<std::invoke_result_t<F&>> out;
    std::thread([&] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
        out.emplace(fn());
      }
      if (fd >= 0) {
        ::close(fd);
      }
    }).join();
    return out;
  }

  std::string ns_;
  bool created_ = false;
};

TEST_F(VethNamespace, BindsOfAnyAndOfTheVeth) {
  auto any = inside([] { return DenormalizeBindings("0.0.0.0:6379", false, true, "any"); });
  ASSERT_TRUE(any);
  EXPECT_EQ(any->String(), "any(10.0.0.5:6379 | 127.0.0.1:6379)");
  auto veth = inside([] { return DenormalizeBindings("0.0.0.0:6379", false, true, "veth0"); });
  ASSERT_TRUE(veth);
  EXPECT_EQ(veth->String(), "veth0(10.0.0.5:6379)");
  auto lo = inside([] { return DenormalizeBindings("[::]:6379", true, true, "lo"); });
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->String(), "lo(IsLoopback 127.0.0.1:6379 | [::1]:6379)");
  // With IPv6 on, the veth's link-local address joins in.
  auto veth6 = inside([] { return DenormalizeBindings("[::]:6379", true, true, "veth0"); });
  ASSERT_TRUE(veth6);
  ASSERT_FALSE(veth6->Binds.empty());
  EXPECT_EQ(veth6->Binds[0].String(), "10.0.0.5:6379");
  for (size_t i = 1; i < veth6->Binds.size(); ++i) {
    EXPECT_TRUE(veth6->Binds[i].String().starts_with("[fe80::")) << veth6->String();
  }
  // The host's own listing does not see the namespace's veth.
  EXPECT_EQ(DenormalizeBindings("0.0.0.0:6379", false, true, "veth0").String(), "veth0()");
}

}  // namespace
}  // namespace bm::proto::pcap::devices
