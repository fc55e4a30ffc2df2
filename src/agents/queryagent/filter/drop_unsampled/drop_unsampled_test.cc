#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/fake_event.h"

namespace bm::queryagent::filter::drop_unsampled {
namespace {

TEST(DropUnsampledFilter, Cases) {
  struct Case {
    Result in, want;
  } cases[] = {
      {Result(), kDrop},
      {kImportant | kRateLimited, kImportant | kRateLimited | kDrop},
      {kSample, kSample},
      {kSample | kImportant | kAuditMarker, kSample | kImportant | kAuditMarker},
  };
  DropUnsampledFilter f;
  FakeEvent e;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.String());
    EXPECT_EQ(f.Check(bm::Time::fromUnix(1700000040, 0), e, c.in), c.want);
  }
}

}  // namespace
}  // namespace bm::queryagent::filter::drop_unsampled
