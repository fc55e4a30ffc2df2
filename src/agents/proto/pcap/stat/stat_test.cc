#include "agents/proto/pcap/stat/stat.h"

#include <gtest/gtest.h>

#include <limits>

namespace bm::proto::pcap::stat {
namespace {

TEST(StatTest, StringShowsDecodeErrAsWrappingSum) {
  struct Case {
    Stat stat;
    const char* want;
  };
  Stat many;
  many.Captured = 7;
  many.DecodeErr = {{"short", 2}, {"unkdlt", 3}};
  many.Received = 9;
  many.Dropped = 1;
  many.IfDropped = 4;
  many.ConnTracked = 5;
  Stat wrap;
  wrap.DecodeErr = {{"eth", std::numeric_limits<uint32_t>::max()}, {"sll", 2}};
  const Case cases[] = {
      {Stat{}, "Captured: 0\nDecodeErr: 0\nReceived: 0\nDropped: 0\nIfDropped: 0"},
      {many, "Captured: 7\nDecodeErr: 5\nReceived: 9\nDropped: 1\nIfDropped: 4"},
      {wrap, "Captured: 0\nDecodeErr: 1\nReceived: 0\nDropped: 0\nIfDropped: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.stat.String(), c.want);
  }
}

}  // namespace
}  // namespace bm::proto::pcap::stat
