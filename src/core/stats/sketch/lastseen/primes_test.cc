#include "core/stats/sketch/lastseen/primes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/stats/sketch/lastseen/rows.h"

namespace bm::stats::sketch::lastseen {
namespace {

bool trialPrime(uint32_t v) {
  if (v < 2) {
    return false;
  }
  for (uint32_t d = 2; d * d <= v; d++) {
    if (v % d == 0) {
      return false;
    }
  }
  return true;
}

std::vector<uint32_t> trialPrimesFrom(uint32_t start, int n) {
  std::vector<uint32_t> out;
  for (uint64_t v = start; v < kPrimeLimit && static_cast<int>(out.size()) < n; v++) {
    if (trialPrime(static_cast<uint32_t>(v))) {
      out.push_back(static_cast<uint32_t>(v));
    }
  }
  return out;
}

TEST(PrimesTest, BitmapAgreesWithTrialDivision) {
  uint32_t count = 0;
  for (uint32_t v = 0; v < kPrimeLimit; v++) {
    bool want = trialPrime(v);
    ASSERT_EQ(isPrime(v), want) << v;
    count += want ? 1 : 0;
  }
  EXPECT_EQ(count, 114035u);  // primes below 1,498,112, by a separate sieve in Python
  EXPECT_FALSE(isPrime(kPrimeLimit));
  EXPECT_FALSE(isPrime(1498141));  // prime, but past the bitmap
}

TEST(PrimesTest, GetPrimesFrom) {
  const uint32_t kMax = std::numeric_limits<uint32_t>::max();
  struct Case {
    std::string name;
    uint32_t start;
    int n;
    std::vector<uint32_t> want;
  };
  std::vector<Case> cases = {
      {"from 0", 0, 7, {2, 3, 5, 7, 11, 13, 17}},
      {"from 1", 1, 3, {2, 3, 5}},
      {"from 2", 2, 2, {2, 3}},
      {"from 3", 3, 3, {3, 5, 7}},
      {"from an even start", 4, 2, {5, 7}},
      {"from 9", 9, 2, {11, 13}},
      {"rows of size 128", 183, 7, {191, 193, 197, 199, 211, 223, 227}},
      {"one", 2, 1, {2}},
      {"none asked", 183, 0, {}},
      {"none asked from 0", 0, 0, {}},
      {"negative count", 183, -3, {}},
      {"the last seven",
       1497983,
       7,
       {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {"the table runs out", 1497984, 7, {1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {"past the last prime", 1498098, 7, {}},
      {"at the limit", kPrimeLimit, 3, {}},
      {"largest start", kMax, 1, {}},
      {"largest even start", kMax - 1, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetPrimesFrom(c.start, c.n), c.want);
    EXPECT_EQ(trialPrimesFrom(c.start, c.n), c.want) << "the expected list is wrong";
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 300; i++) {
    uint32_t start = rng() % (kPrimeLimit + 100);
    int n = static_cast<int>(rng() % 12);
    SCOPED_TRACE(start);
    EXPECT_EQ(GetPrimesFrom(start, n), trialPrimesFrom(start, n));
  }
}

TEST(RowsTest, RowLengthsForSizes) {
  struct Case {
    std::string name;
    int64_t size;
    std::vector<uint32_t> want;  // empty: refused
    uint32_t capacity;
  };
  std::vector<Case> cases = {
      {"size 0", 0, {2, 3, 5, 7, 11, 13, 17}, 2},
      {"size 1", 1, {2, 3, 5, 7, 11, 13, 17}, 2},
      {"size 120", 120, {173, 179, 181, 191, 193, 197, 199}, 122},
      {"size 128", 128, {191, 193, 197, 199, 211, 223, 227}, 134},
      {"size 7500", 7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}, 7507},
      {"largest",
       1048588,
       {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097},
       1048589},
      {"one too many", 1048589, {}, 0},
      {"far too many", 3000000000, {}, 0},
      {"largest int64", std::numeric_limits<int64_t>::max(), {}, 0},
      {"negative", -1, {}, 0},
      {"most negative", std::numeric_limits<int64_t>::min(), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = rowLengthsFor(c.size);
    if (c.want.empty()) {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().text(), "NewSketch unsupported size");
      continue;
    }
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    EXPECT_EQ(std::vector<uint32_t>(rows->begin(), rows->end()), c.want);
    EXPECT_EQ(capacityOf(*rows), c.capacity);
  }
}

TEST(RowsTest, SlotsAndText) {
  auto rows = Rows<uint32_t>::make(0);
  ASSERT_TRUE(rows.has_value());
  rows->slot(0, 5) = 9;   // 5 mod 2 = 1
  rows->slot(6, 35) = 4;  // 35 mod 17 = 1
  EXPECT_EQ(rows->text(),
            "Modulus 2: [0 9]\n"
            "Modulus 3: [0 0 0]\n"
            "Modulus 5: [0 0 0 0 0]\n"
            "Modulus 7: [0 0 0 0 0 0 0]\n"
            "Modulus 11: [0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 4 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
  rows->clear();
  EXPECT_EQ(rows->slot(0, 5), 0u);
  EXPECT_EQ(rows->slot(6, 1), 0u);
}

}  // namespace
}  // namespace bm::stats::sketch::lastseen
