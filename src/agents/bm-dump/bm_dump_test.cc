// The capture helper program, run as the agent runs it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test_kit.h"

namespace {

using bm::testkit::ChildProcess;

// A UDP socket on 127.0.0.1 with a port of its own, and a sender to it.
class UdpTarget {
 public:
  UdpTarget() {
    rx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    socklen_t len = sizeof addr_;
    ::getsockname(rx_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~UdpTarget() {
    ::close(rx_);
    ::close(tx_);
  }
  uint16_t port() const { return ntohs(addr_.sin_port); }
  void send(const std::string& payload) const {
    ::sendto(tx_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&addr_),
             sizeof addr_);
  }

 private:
  int rx_ = -1;
  int tx_ = -1;
  sockaddr_in addr_{};
};

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::vector<std::string> helperArgs(const std::string& device, const std::string& filter) {
  return {BM_DUMP, "-i", device, "-B", "2", "-s", "262144",
          "-q",    "-p", "-n",   "-w", "-", "-f", filter};
}

bool root() { return ::geteuid() == 0; }

TEST(BmDumpTest, ArgumentsItDoesNotKnowGiveTheUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{BM_DUMP, "-x"},
                                               {BM_DUMP, "-w", "out.pcap"},
                                               {BM_DUMP, "-i"},
                                               {BM_DUMP, "-B", "lots"},
                                               {BM_DUMP, "-i", "lo", "extra"}}) {
    SCOPED_TRACE(args.back());
    ChildProcess child(args);
    child.wait();
    EXPECT_EQ(child.exitCode(), 2);
    EXPECT_NE(child.err().find("usage: bm-dump -i DEVICE"), std::string::npos) << child.err();
    EXPECT_EQ(child.out(), "");
  }
}

TEST(BmDumpTest, UnknownDeviceIsALibpcapFailure) {
  if (!root()) {
    GTEST_SKIP() << "needs the capture capability";
  }
  ChildProcess child(helperArgs("nosuchdev0", "tcp"));
  child.wait();
  EXPECT_EQ(child.exitCode(), 1);
  EXPECT_NE(child.err().find("bm-dump: nosuchdev0: "), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("No such device"), std::string::npos) << child.err();
}

TEST(BmDumpTest, StreamsFramesAndEndsOnSigtermWithItsCounters) {
  if (!root()) {
    GTEST_SKIP() << "needs the capture capability";
  }
  struct Case {
    const char* device;
    uint32_t link_type;
    size_t frame_header;  // link-layer header before IPv4
  };
  for (const Case& c : {Case{"lo", 1, 14}, Case{"any", 113, 16}}) {
    SCOPED_TRACE(c.device);
    UdpTarget target;
    ChildProcess child(helperArgs(c.device, "udp and dst port " + std::to_string(target.port())));
    std::string header = child.readBytes(24);
    ASSERT_EQ(header.size(), 24u) << child.err();
    EXPECT_EQ(le32(header, 0), 0xa1b2c3d4u);
    EXPECT_EQ(le32(header, 20), c.link_type);
    // The filter is in place once the header has come: each datagram arrives as one record.
    for (int i = 0; i < 3; ++i) {
      std::string payload = "datagram-" + std::to_string(i);
      target.send(payload);
      std::string rec = child.readBytes(16);
      ASSERT_EQ(rec.size(), 16u) << child.err();
      std::string frame = child.readBytes(le32(rec, 8));
      EXPECT_EQ(frame.size(), c.frame_header + 20 + 8 + payload.size());
      EXPECT_NE(frame.find(payload), std::string::npos);
    }
    child.signal(SIGTERM);
    child.wait();
    EXPECT_EQ(child.exitCode(), 0) << child.err();
    EXPECT_NE(child.err().find(" dropped, 0 dropped by the interface\n"), std::string::npos)
        << child.err();
    EXPECT_NE(child.err().find("bm-dump: "), std::string::npos);
    EXPECT_NE(child.err().find(" packets received, 0 dropped,"), std::string::npos) << child.err();
  }
}

TEST(BmDumpTest, EndsWhenItsOutputGoesAway) {
  if (!root()) {
    GTEST_SKIP() << "needs the capture capability";
  }
  UdpTarget target;
  ChildProcess child(helperArgs("lo", "udp and dst port " + std::to_string(target.port())));
  ASSERT_EQ(child.readBytes(24).size(), 24u) << child.err();
  child.closeStdout();
  target.send("into the void");
  child.wait();
  EXPECT_EQ(child.exitCode(), 0) << child.err();
}

TEST(BmDumpTest, InstalledWithTheRawNetworkCapabilityItCapturesForNobody) {
  if (!root() || !bm::testkit::haveProgram("setpriv") ||
      !bm::testkit::haveProgram("/usr/sbin/setcap")) {
    GTEST_SKIP() << "needs root, setpriv and setcap";
  }
  // As the README installs it: root-owned, the agent's group, mode 0750, cap_net_raw+ep.
  bm::testkit::TempDir tmp;
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  std::string copy = tmp.file("bm-dump");
  std::filesystem::copy_file(BM_DUMP, copy);
  ASSERT_EQ(::chown(copy.c_str(), 0, 65534), 0);
  std::filesystem::permissions(copy, std::filesystem::perms(0750));
  ASSERT_EQ(bm::testkit::runCommand("/usr/sbin/setcap cap_net_raw+ep " + copy).exit_code, 0);

  UdpTarget target;
  std::vector<std::string> args =
      helperArgs("lo", "udp and dst port " + std::to_string(target.port()));
  args[0] = copy;
  args.insert(args.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ChildProcess child(args);
  std::string header = child.readBytes(24);
  ASSERT_EQ(header.size(), 24u) << child.err();
  target.send("as nobody");
  std::string rec = child.readBytes(16);
  ASSERT_EQ(rec.size(), 16u) << child.err();
  EXPECT_NE(child.readBytes(le32(rec, 8)).find("as nobody"), std::string::npos);
  child.signal(SIGTERM);
  child.wait();
  EXPECT_EQ(child.exitCode(), 0) << child.err();
  EXPECT_NE(child.err().find(" packets received, 0 dropped,"), std::string::npos) << child.err();
}

TEST(BmDumpTest, WithoutTheCapabilityItFailsWithLibpcapsText) {
  if (!root() || !bm::testkit::haveProgram("setpriv")) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  bm::testkit::TempDir tmp;
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  std::string copy = tmp.file("bm-dump");
  std::filesystem::copy_file(BM_DUMP, copy);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  std::vector<std::string> args = helperArgs("lo", "tcp");
  args[0] = copy;
  args.insert(args.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ChildProcess child(args);
  child.wait();
  EXPECT_EQ(child.exitCode(), 1) << child.err();
  EXPECT_NE(child.err().find("bm-dump: lo: "), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("ermitted"), std::string::npos) << child.err();
}

}  // namespace
