#include "agents/proto/pcap/pcap.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/pcap/fixture/fixture.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/test_kit.h"

namespace bm::proto::pcap {
namespace {

using bm::testkit::haveProgram;
using bm::testkit::runOutput;
using bm::testkit::TempDir;
using fixture::buildFrame;
using fixture::PcapFileWriter;
using fixture::TcpFrame;
using pkt::PktDecodeStatus;

// Three frames, the middle one cut by the snapshot length of 60.
std::string writeThreeFrames(const TempDir& dir) {
  PcapFileWriter w(pkt::kLinkTypeEthernet, 60);
  TcpFrame f;
  f.payload = "PING\r\n";
  w.add(1700000000, 1, buildFrame(f));
  f.seq += 6;
  f.payload = std::string(100, 'x');
  w.add(1700000000, 2, buildFrame(f));
  f.seq += 100;
  f.payload = "";
  f.flags = pkt::kFlagFin | pkt::kFlagAck;
  w.add(1700000000, 3, buildFrame(f));
  std::string path = dir.file("three.pcap");
  EXPECT_TRUE(w.writeFile(path));
  return path;
}

TEST(PcapOffline, CountsFramesAndDecodeFailures) {
  TempDir dir("pcap_test");
  auto [p, err] = Pcap::OpenOffline(writeThreeFrames(dir));
  ASSERT_TRUE(err) << err.error().text();
  EXPECT_EQ(p->Datalink(), 1);
  EXPECT_EQ(p->Snaplen, 60);
  std::vector<std::string> payloads;
  std::vector<uint32_t> seqs;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket& pk) {
    EXPECT_FALSE(pk.Saved);
    payloads.emplace_back(pk.Payload.begin(), pk.Payload.end());
    seqs.push_back(pk.Seq);
    return false;
  });
  EXPECT_THAT(payloads, ::testing::ElementsAre("PING\r\n", ""));
  EXPECT_THAT(seqs, ::testing::ElementsAre(1u, 107u));
  auto st = p->Getstats();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Captured, 3u);
  EXPECT_EQ(st->DecodeErr, (std::map<std::string, uint32_t>{{"short", 1}}));
  EXPECT_EQ(st->ConnTracked, 0u);
}

TEST(PcapOffline, CallbackAnsweringTrueEndsTheLoopSilently) {
  TempDir dir("pcap_test");
  auto [p, err] = Pcap::OpenOffline(writeThreeFrames(dir));
  ASSERT_TRUE(err);
  int calls = 0;
  ::testing::internal::CaptureStderr();
  p->LoopWithCallbackAllocless(0, [&](TcpPacket&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(p->captured(), 1u);
}

// An exception from the callback never unwinds through libpcap: the loop breaks and the owner
// sees the exception when pcap_loop has returned.
TEST(PcapOffline, CallbackExceptionIsRethrownAfterTheLoop) {
  TempDir dir("pcap_test");
  auto [p, err] = Pcap::OpenOffline(writeThreeFrames(dir));
  ASSERT_TRUE(err);
  int calls = 0;
  EXPECT_THROW(p->LoopWithCallbackAllocless(0,
                                            [&](TcpPacket&) -> bool {
                                              ++calls;
                                              throw std::runtime_error("decoder failed");
                                            }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The handle stays usable: the rest of the file is read by the next loop.
  std::vector<uint32_t> seqs;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket& pk) {
    seqs.push_back(pk.Seq);
    return false;
  });
  EXPECT_THAT(seqs, ::testing::ElementsAre(107u));
}

// A file cut inside a frame makes pcap_loop fail: the warning names libpcap's reason after a
// blank, and is written at WARN, where an operator still sees it.
TEST(PcapOffline, LoopFailureIsAWarning) {
  TempDir dir("pcap_test");
  std::string whole = bm::testkit::slurp(writeThreeFrames(dir));
  const std::string cut = dir.file("cut.pcap");
  {
    std::ofstream out(cut, std::ios::binary);
    out << whole.substr(0, whole.size() - 10);
  }
  auto [p, err] = Pcap::OpenOffline(cut);
  ASSERT_TRUE(err) << err.error().text();
  bm::testkit::LogCapture log(bm::log::WARN);
  p->LoopWithCallbackAllocless(0, [](TcpPacket&) { return false; });
  const std::vector<std::string> lines = log.lines->bareLines();
  ASSERT_EQ(lines.size(), 1u) << log.lines->joined();
  EXPECT_TRUE(lines[0].starts_with("[WARN] pcap_loop failure: truncated dump file")) << lines[0];
}

TEST(PcapOffline, AllocatingLoopAndNextEx2CountFailuresAsUnknown) {
  TempDir dir("pcap_test");
  const std::string path = writeThreeFrames(dir);
  {
    auto [p, err] = Pcap::OpenOffline(path);
    ASSERT_TRUE(err);
    std::vector<pkt::SavedPacket> kept;
    p->LoopWithCallback(0, [&](pkt::SavedPacket& s) {
      kept.push_back(s);
      return false;
    });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept[0]->Saved);
    EXPECT_EQ(std::string(kept[0]->Payload.begin(), kept[0]->Payload.end()), "PING\r\n");
    EXPECT_EQ(p->decodeErrors(PktDecodeStatus::kUnknown), 1u);
    EXPECT_EQ(p->decodeErrors(PktDecodeStatus::kShort), 0u);
  }
  {
    auto [p, err] = Pcap::OpenOffline(path);
    ASSERT_TRUE(err);
    std::vector<int> codes;
    for (;;) {
      NextResult r = p->NextEx2();
      codes.push_back(r.code);
      EXPECT_EQ(r.packet.has_value(), r.code == 1);
      if (r.code < 0) {
        break;
      }
    }
    EXPECT_THAT(codes, ::testing::ElementsAre(1, 0, 1, -2));
    auto st = p->Getstats();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Captured, 3u);
    EXPECT_EQ(st->DecodeErr, (std::map<std::string, uint32_t>{{"unknown", 1}}));
  }
}

TEST(PcapOffline, OpenErrors) {
  TempDir dir("pcap_test");
  auto [p, err] = Pcap::OpenOffline(dir.file("missing.pcap"));
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().text(), ::testing::HasSubstr("No such file or directory"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->FileName, dir.file("missing.pcap"));
  EXPECT_EQ(p->Datalink(), -1);
  p->BreakLoop();  // no handle: nothing happens
  p->Close();

  std::ofstream(dir.file("junk.pcap")) << "this is not a capture file at all";
  auto [q, qerr] = Pcap::OpenOffline(dir.file("junk.pcap"));
  ASSERT_FALSE(qerr);
  EXPECT_THAT(qerr.error().text(), ::testing::HasSubstr("unknown file format"));
}

TEST(PcapOffline, FilterErrorsKeepFilters) {
  TempDir dir("pcap_test");
  auto [p, err] = Pcap::OpenOffline(writeThreeFrames(dir));
  ASSERT_TRUE(err);
  auto bad = p->Setfilter("tcp port");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::HasSubstr("syntax error"));
  EXPECT_TRUE(p->Filters.empty());
  auto good = p->Setfilter("tcp port 6379");
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_GT(*good, 0u);
  EXPECT_THAT(p->Filters, ::testing::ElementsAre("tcp port 6379"));
  auto none = p->Setfilter("tcp port 1");
  ASSERT_TRUE(none);
  int calls = 0;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++calls, false; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(p->captured(), 0u);
  EXPECT_EQ(p->Filters.size(), 2u);
}

TEST(PcapOffline, CloseTwiceAndCallsAfterClose) {
  TempDir dir("pcap_test");
  auto [p, err] = Pcap::OpenOffline(writeThreeFrames(dir));
  ASSERT_TRUE(err);
  p->Close();
  p->Close();
  p->BreakLoop();
  EXPECT_FALSE(p->Getstats());
  EXPECT_FALSE(p->Setfilter("tcp"));
  int calls = 0;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++calls, false; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(p->NextEx2().code, -1);
}

// Break requests and statistics from other threads race with Close: none may touch the handle
// after it is released (run under TSan and ASan).
TEST(PcapOffline, BreakAndStatsRaceWithClose) {
  TempDir dir("pcap_test");
  const std::string path = writeThreeFrames(dir);
  for (int round = 0; round < 50; ++round) {
    auto [opened, err] = Pcap::OpenOffline(path);
    ASSERT_TRUE(err);
    auto& p = opened;  // lambdas capture a plain reference, not a structured binding
    std::atomic<bool> go{false};
    std::jthread breaker([&] {
      while (!go) {
      }
      for (int i = 0; i < 200; ++i) {
        p->BreakLoop();
      }
    });
    std::jthread stats([&] {
      while (!go) {
      }
      for (int i = 0; i < 200; ++i) {
        (void)p->Getstats();
      }
    });
    go = true;
    p->Close();
  }
}

TEST(PcapLive, SettingsOfAnInactiveHandle) {
  auto [p, err] = Pcap::Create("lo");
  ASSERT_TRUE(err) << err.error().text();
  EXPECT_EQ(p->Device, "lo");
  auto neg = p->SetBufferSize(-1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text(), "negative buffer size");
  EXPECT_TRUE(p->SetSnaplen(1234));
  EXPECT_EQ(p->Snaplen, 1234);
  EXPECT_TRUE(p->SetTimeout(10));
  EXPECT_EQ(p->Timeout, 10);
  EXPECT_TRUE(p->SetPromisc(0));
  EXPECT_LT(p->Datalink(), 0);  // not activated yet
  // A setter on an activated handle is refused by libpcap with its code.
  if (geteuid() == 0) {
    ASSERT_TRUE(p->Activate());
    EXPECT_EQ(p->Datalink(), 1);
    auto late = p->SetSnaplen(100);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "(errnum=-4)");  // PCAP_ERROR_ACTIVATED
  }
}

// Pipe or FIFO streams: the handle reads the pcap stream from a descriptor that a writer thread
// fills; a link type the decoder does not know still opens and every frame counts as "unkdlt".
TEST(PcapStream, ReadsFromAPipe) {
  struct Case {
    const char* name;
    uint32_t linkType;  // in the file header
    int32_t wantDlt;    // as libpcap maps it
    bool nonblocking;
    uint32_t wantDecoded;
    std::map<std::string, uint32_t> wantErr;
  };
  const Case cases[] = {
      {"ethernet", 1, 1, false, 4, {}},
      {"cooked, non-blocking descriptor", 113, 113, true, 4, {}},
      {"raw IP, a link type the decoder does not know", 101, 12, false, 0, {{"unkdlt", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcapFileWriter w(c.linkType);
    TcpFrame f;
    f.linkType = static_cast<int32_t>(c.linkType == 101 ? 1 : c.linkType);
    for (int i = 0; i < 4; ++i) {
      f.payload = std::string(static_cast<size_t>(1000 * i), 'a');
      w.add(1700000000 + i, 0, buildFrame(f));
    }
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | (c.nonblocking ? O_NONBLOCK : 0)), 0);
    std::jthread writer([&] {
      const auto& b = w.bytes();
      size_t off = 0;
      while (off < b.size()) {
        ssize_t n = write(fds[1], b.data() + off, std::min<size_t>(b.size() - off, 700));
        if (n > 0) {
          off += static_cast<size_t>(n);
        } else if (errno != EAGAIN && errno != EINTR) {
          break;
        }
      }
      close(fds[1]);
    });
    auto p = Pcap::OpenOfflineFd(fds[0]);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ((*p)->Datalink(), c.wantDlt);
    uint32_t decoded = 0;
    (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++decoded, false; });
    EXPECT_EQ(decoded, c.wantDecoded);
    auto st = (*p)->Getstats();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Captured, 4u);
    EXPECT_EQ(st->DecodeErr, c.wantErr);
    (*p)->Close();
    // The caller's descriptor is its own: still open after the handle closed.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    close(fds[0]);
  }
}

TEST(PcapStream, RefusesAnEmptyStream) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[1]);
  auto p = Pcap::OpenOfflineFd(fds[0]);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().text(), ::testing::HasSubstr("truncated dump file"));
  close(fds[0]);
}

TEST(FindAllDevs, ListsDevicesWithAddresses) {
  auto devs = FindAllDevs();
  ASSERT_TRUE(devs) << devs.error().text();
  bool saw_lo = false;
  for (const auto& d : *devs) {
    SCOPED_TRACE(d.Name);
    EXPECT_NE(d.Name, "any");
    EXPECT_FALSE(d.Addresses.empty());
    for (const auto& a : d.Addresses) {
      EXPECT_TRUE(a.size() == 4 || a.size() == 16);
    }
    if (d.Name == "lo") {
      saw_lo = true;
      EXPECT_EQ(d.Flags, kFlagUp | kFlagLoopback);
      EXPECT_EQ(d.HardwareAddr, (std::vector<uint8_t>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
      EXPECT_THAT(d.Addresses, ::testing::Contains(std::vector<uint8_t>{127, 0, 0, 1}));
    } else {
      EXPECT_EQ(d.Flags, kFlagUp);
      EXPECT_EQ(d.HardwareAddr, std::vector<uint8_t>(6, 0xff));
    }
  }
  EXPECT_TRUE(saw_lo);
  auto lo = FindOneDev("lo");
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->Name, "lo");
  auto none = FindOneDev("no-such-device");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "EOF");
}

// Every frame of a real capture decodes to what tshark reads from the same file.
TEST(PcapTshark, DecodesLikeTshark) {
  if (!haveProgram("tshark")) {
    GTEST_SKIP() << "tshark not installed";
  }
  TempDir dir("pcap_test");
  // A crafted capture with stacked tags, IPv6, options and padding, beside the real ones.
  PcapFileWriter crafted(pkt::kLinkTypeEthernet);
  {
    TcpFrame f;
    f.vlans = {0x8100, 0x8100};
    f.payload = "*1\r\n$4\r\nPING\r\n";
    crafted.add(1, 0, buildFrame(f));
    f.src = "2001:db8::1";
    f.dst = "::ffff:10.0.0.5";
    f.vlans = {0x88A8, 0x8100};
    f.tcpOptions = {2, 4, 5, 0xb4, 1, 1, 4, 2};
    f.flags = pkt::kFlagSyn;
    f.payload = "";
    crafted.add(2, 0, buildFrame(f));
    TcpFrame g;
    g.ipOptions = {1, 1, 1, 1};
    g.payload = "";
    g.padTo = 60;
    g.flags = 0x1FF;
    crafted.add(3, 0, buildFrame(g));
  }
  ASSERT_TRUE(crafted.writeFile(dir.file("crafted.pcap")));
  const std::string files[] = {
      std::string(BM_PCAP_TESTDATA) + "/redis_lo.pcap",
      std::string(BM_PCAP_TESTDATA) + "/redis_any_sll.pcap",
      dir.file("crafted.pcap"),
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    std::string out = runOutput(
        "tshark -r '" + file +
        "' -T fields -e tcp.srcport -e tcp.dstport -e tcp.seq_raw -e tcp.ack_raw -e tcp.flags "
        "-e ip.hdr_len -e tcp.hdr_len -e tcp.len 2>/dev/null");
    std::vector<std::string> want;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      want.push_back(line);
    }
    ASSERT_FALSE(want.empty());
    auto [p, err] = Pcap::OpenOffline(file);
    ASSERT_TRUE(err) << err.error().text();
    std::vector<std::string> got;
    size_t i = 0;
    p->LoopWithCallbackAllocless(0, [&](TcpPacket& k) {
      // tshark: ports, raw numbers, flags, ip.hdr_len (empty for IPv6), tcp.hdr_len, tcp.len.
      std::istringstream fields(i < want.size() ? want[i] : "");
      ++i;
      std::string sport, dport, seq, ack, flags, iphl, tcphl, len;
      std::getline(fields, sport, '\t');
      std::getline(fields, dport, '\t');
      std::getline(fields, seq, '\t');
      std::getline(fields, ack, '\t');
      std::getline(fields, flags, '\t');
      std::getline(fields, iphl, '\t');
      std::getline(fields, tcphl, '\t');
      std::getline(fields, len, '\t');
      int ip_len = iphl.empty() ? 40 : std::stoi(iphl);
      char mine[160];
      std::snprintf(mine, sizeof mine, "%u %u %u %u 0x%04x %s %d %zu", k.Source, k.Dest, k.Seq,
                    k.AckSeq, k.Flags, k.IsIPv4 ? "v4" : "v6", k.HeaderLen, k.Payload.size());
      char theirs[160];
      std::snprintf(theirs, sizeof theirs, "%s %s %s %s %s %s %d %s", sport.c_str(), dport.c_str(),
                    seq.c_str(), ack.c_str(), flags.c_str(), iphl.empty() ? "v6" : "v4",
                    ip_len + std::stoi(tcphl.empty() ? "0" : tcphl), len.c_str());
      EXPECT_EQ(std::string(mine), std::string(theirs)) << "frame " << i;
      return false;
    });
    EXPECT_EQ(i, want.size());
    auto st = p->Getstats();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Captured, want.size());
    EXPECT_TRUE(st->DecodeErr.empty());
  }
}

}  // namespace
}  // namespace bm::proto::pcap
