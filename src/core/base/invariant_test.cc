#include "core/base/invariant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

bool checkPositive(int v) { return BM_INVARIANT(v > 0, "v is positive"); }

#ifdef NDEBUG

std::vector<std::string>& reports() {
  static std::vector<std::string> r;
  return r;
}

void record(const char* what, const char* file, int line) {
  reports().push_back(std::string(what) + "@" + file + ":" + std::to_string(line));
}

bool checkSmall(int v) { return BM_INVARIANT(v < 10, "v is small"); }

// In a release build a broken invariant answers false, counts every time, and is reported once
// for each place that checks it.
TEST(Invariant, ReleaseCountsEveryFailureAndReportsEachPlaceOnce) {
  setInvariantReporter(&record);
  reports().clear();
  const uint64_t before = invariantFailures();

  EXPECT_TRUE(checkPositive(1));
  EXPECT_FALSE(checkPositive(0));
  EXPECT_FALSE(checkPositive(-1));
  EXPECT_FALSE(checkSmall(10));
  EXPECT_TRUE(checkSmall(3));
  EXPECT_FALSE(checkSmall(11));

  EXPECT_EQ(invariantFailures() - before, 4u);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[0].rfind("v is positive@", 0), 0u) << reports()[0];
  EXPECT_NE(reports()[0].find("invariant_test.cc:"), std::string::npos) << reports()[0];
  EXPECT_EQ(reports()[1].rfind("v is small@", 0), 0u) << reports()[1];
  setInvariantReporter(nullptr);
}

#else

// In a debug build a broken invariant stops the process, naming the check.
TEST(InvariantDeathTest, DebugAbortsNamingTheCheck) {
  EXPECT_TRUE(checkPositive(1));
  EXPECT_DEATH(checkPositive(0), "invariant broken: v is positive");
  EXPECT_DEATH(BM_INVARIANT(1 > 2, "one is more than two"),
               "invariant broken: one is more than two");
}

#endif

}  // namespace
}  // namespace bm
