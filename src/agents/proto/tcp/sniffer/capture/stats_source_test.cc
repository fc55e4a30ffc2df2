#include "agents/proto/tcp/sniffer/capture/stats_source.h"

#include <gtest/gtest.h>

#include <string>

namespace bm::proto::tcp::sniffer::capture {
namespace {

const std::string kFixture = std::string(BM_PCAP_TESTDATA) + "/redis_lo.pcap";

// End-of-data outside the run, and the byte totals of the captures.
TEST(SnifferStatsSource, AnswersWhatTheSnifferAnswers) {
  SnifferResult s =
      NewTcpDumpSniffer(kFixture, "127.0.0.1:57299,[::1]:57299", true, 0, 0, true, 0, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  SnifferStatsSource source(**s);
  EXPECT_TRUE(source.GetPacketStats().endOfData);
  (*s)->Run(1000);
  const queryagent::PacketStatsAnswer after = source.GetPacketStats();
  EXPECT_TRUE(after.endOfData);
  EXPECT_FALSE(after.error.has_value());
  const queryagent::ByteTotals totals = source.GetGlobalStats();
  EXPECT_GT(totals.totalRequestBytes, 0u);
  EXPECT_GT(totals.totalResponseBytes, 0u);
  EXPECT_EQ(totals.totalRequestBytes, GetGlobalStats().totalRequestBytes);
  EXPECT_EQ(totals.totalResponseBytes, GetGlobalStats().totalResponseBytes);
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer::capture
