#include "core/aggregator/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/panic.h"
#include "testing/test_kit.h"
#include "tests/aggregator/test_aggregator.h"

namespace bm::aggregator {
namespace {

using testagg::Stuck;
using testagg::TestAggregator;

// The frame of one record "x" = 1.0, type 'c', host 1, timestamp 2.
const std::string kFrame(
    "\x00\x1b\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02"
    "\x3f\xf0\x00\x00\x00\x00\x00\x00\x63\x01\x78",
    27);

std::unique_ptr<TestAggregator> startAgg(std::string unix_path, std::string udp_addr = "") {
  testagg::Options opts;
  opts.unix_path = std::move(unix_path);
  opts.udp_addr = std::move(udp_addr);
  auto a = TestAggregator::start(std::move(opts));
  if (!a) {
    ADD_FAILURE() << a.error().text();
    return nullptr;
  }
  return std::move(*a);
}

std::unique_ptr<Client> mustClient(std::string_view network, std::string_view address,
                                   ClientOptions opts = {}) {
  auto c = NewClient(network, address, opts);
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return nullptr;
  }
  return std::move(*c);
}

TEST(NewClient, PicksTheClientByNetworkAndAddress) {
  struct Case {
    std::string_view network;
    std::string_view address;
    std::string_view addr;  // Addr(), or the error text
    bool packet;
    bool ok;
  };
  const Case cases[] = {
      {"auto", "/x/s", "/x/s", false, true},
      {"unix", "relative/s", "relative/s", false, true},
      {"auto", "127.0.0.1:8034", "127.0.0.1:8034", true, true},
      {"auto", "localhost:8034", "127.0.0.1:8034", true, true},
      {"udp", "[::1]:8034", "[::1]:8034", true, true},
      {"udp6", "[::1]:9", "[::1]:9", true, true},
      {"udp4", "127.0.0.1:9", "127.0.0.1:9", true, true},
      {"udp", "[::ffff:10.0.0.5]:80", "10.0.0.5:80", true, true},
      {"auto", "STA_test_dummy", "address STA_test_dummy: missing port in address", true, false},
      {"udp", "1:2:3", "address 1:2:3: too many colons in address", true, false},
      {"udp", "[::1", "address [::1: missing ']' in address", true, false},
      {"udp", "127.0.0.1:99999", "address 99999: invalid port", true, false},
      {"udp4", "[::1]:9", "address ::1: no suitable address found", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + std::string(c.address));
    auto client = NewClient(c.network, c.address);
    ASSERT_EQ(client.has_value(), c.ok) << (client ? (*client)->Addr() : client.error().text());
    if (c.ok) {
      EXPECT_EQ((*client)->Addr(), c.addr);
      EXPECT_EQ((*client)->IsPacketOriented(), c.packet);
      EXPECT_TRUE((*client)->Close());
    } else {
      EXPECT_EQ(client.error().text(), c.addr);
    }
  }
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "unsupported network type: tcp");
  }
  EXPECT_EQ(ErrSocketTypeNotSupported().text(), "socket type not supported by OS");

  // Only the test hook turns the test address into the test client; it writes lines into the
  // process-wide buffer, which the next NewClient for it empties.
  enableTestClient();
  auto t = mustClient("auto", "STA_test_dummy");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Addr(), "dummy");
  EXPECT_TRUE(t->IsPacketOriented());
  EXPECT_EQ(t->Write("a").n, 1u);
  EXPECT_TRUE(t->Write("b\n").ok());
  EXPECT_TRUE(t->Write("").ok());
  EXPECT_EQ(testClientBuffer(), "a\nb\n");
  auto t2 = mustClient("tcp", "STA_test_dummy");
  EXPECT_EQ(testClientBuffer(), "");
}

TEST(Client, EmptyWritesReachTheListener) {
  testkit::TempDir dir;
  auto agg = startAgg(dir.file("s"), "127.0.0.1:0");
  ASSERT_TRUE(agg);

  auto u = mustClient("auto", dir.file("s"));
  ASSERT_TRUE(u);
  WriteResult r = u->Write("");
  EXPECT_TRUE(r.ok()) << r.err.error().text();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(agg->waitFor([](const testagg::View& v) { return v.counts.connections == 1; }));
  EXPECT_EQ(agg->counts().stream_bytes, 0u);

  auto d = mustClient("auto", agg->udpAddr());
  ASSERT_TRUE(d);
  r = d->Write("");
  EXPECT_TRUE(r.ok());
  ASSERT_TRUE(agg->waitFor([](const testagg::View& v) { return v.datagrams.size() == 1; }));
  EXPECT_EQ(agg->datagrams()[0].bytes, "");
  EXPECT_EQ(agg->counts().malformed, 0u);
}

TEST(UnixClient, ConnectsWhenThePeerAppearsAndAfterItWentAway) {
  testkit::TempDir dir;
  const std::string path = dir.file("s");
  auto c = UnixClient(path);
  WriteResult r = c->Write(kFrame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.error().text(), "UnixClient.Write: cannot connect");
  EXPECT_FALSE(r.timed_out);

  auto agg = startAgg(path);
  ASSERT_TRUE(agg);
  r = c->Write(kFrame);
  ASSERT_TRUE(r.ok()) << r.err.error().text();
  EXPECT_EQ(r.n, kFrame.size());
  ASSERT_TRUE(agg->waitPoints(1));
  EXPECT_EQ(agg->points()[0].name, "x");

  // The peer goes away: the next write fails (without SIGPIPE ending this process), the one after
  // the listener is back reconnects and delivers.
  agg->stopUnix();
  r = c->Write(kFrame);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.error().text().find(" broken pipe"), std::string::npos) << r.err.error().text();
  EXPECT_EQ(r.err.error().text().rfind("write unix @->" + path + ": ", 0), 0u);
  r = c->Write(kFrame);
  EXPECT_EQ(r.err.error().text(), "UnixClient.Write: cannot connect");
  ASSERT_TRUE(agg->restartUnix());
  r = c->Write(kFrame);
  ASSERT_TRUE(r.ok()) << r.err.error().text();
  EXPECT_TRUE(agg->waitPoints(2));
  EXPECT_EQ(agg->counts().connections, 2u);

  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->Addr(), "<nil>");
  r = c->Write(kFrame);
  EXPECT_EQ(r.err.error().text(), "UnixClient.Write: closed");
  EXPECT_EQ(r.n, 0u);
}

TEST(UnixClient, AStuckPeerTimesOut) {
  testkit::TempDir dir;
  const std::string path = dir.file("s");
  auto agg = startAgg(path);
  ASSERT_TRUE(agg);
  ASSERT_TRUE(agg->setStuck(Stuck::kNeverRead));
  auto c = UnixClient(path, {.timeout = 100 * kMillisecond});

  // A peer that never reads: the socket buffers fill, then one write times out and the connection
  // is forgotten, so the next write connects anew.
  const std::string big(64 * 1024, 'x');
  WriteResult r;
  int writes = 0;
  do {
    r = c->Write(big);
    ++writes;
  } while (r.ok() && writes < 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.err.error().text(), "write unix @->" + path + ": i/o timeout");
  EXPECT_LT(r.n, big.size());
  r = c->Write("");
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(agg->waitFor([](const testagg::View& v) { return v.counts.connections == 2; }));

  // A listener whose backlog is full: the connect times out.
  ASSERT_TRUE(agg->setStuck(Stuck::kNeverAccept));
  std::vector<int> fillers;
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  for (int i = 0; i < 16; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) {
      break;  // the backlog is full
    }
  }
  auto c2 = UnixClient(path, {.timeout = 100 * kMillisecond});
  r = c2->Write(kFrame);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.err.error().text(), "UnixClient.Write: cannot connect");
  for (int fd : fillers) {
    close(fd);
  }
}

TEST(UnixClient, ResetAndCloseFromAnotherThreadDuringWrites) {
  testkit::TempDir dir;
  const std::string path = dir.file("s");
  auto agg = startAgg(path);
  ASSERT_TRUE(agg);
  auto c = UnixClient(path);
  std::atomic<bool> closed{false};
  std::thread writer([&] {
    while (true) {
      const bool was_closed = closed.load();
      WriteResult r = c->Write(kFrame);
      if (was_closed) {
        EXPECT_EQ(r.err.error().text(), "UnixClient.Write: closed");
        return;
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    c->Reset();
    (void)c->Addr();  // only for the race detector
  }
  EXPECT_TRUE(c->Close());
  closed.store(true);
  writer.join();
  EXPECT_EQ(agg->counts().malformed, 0u);
}

}  // namespace
}  // namespace bm::aggregator
