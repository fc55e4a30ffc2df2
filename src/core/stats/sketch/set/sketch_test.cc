#include "core/stats/sketch/set/sketch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace bm::stats::sketch::set {
namespace {

// Rows of a size-0 sketch are 2, 3, 5, 7, 11 13 and 17 long: a value plus a multiple of their
// product lands in the same slot of every row, plus a multiple of the first six in the same slot
// of all but the last.
constexpr uint64_t kAllRows = 510510;
constexpr uint64_t kFirstSixRows = 30030;

Sketch mustNew(int64_t size) {
  auto s = NewSketch(size);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return std::move(*s);
}

TEST(SetSketchTest, Marks) {
  struct Case {
    uint64_t v;
    uint32_t want;
  };
  std::vector<Case> cases = {
      {0, 0x89A50209},
      {1, 1},
      {0xFFFFFFFF, 0xFFFFFFFF},
      {uint64_t{1} << 32, 1},
      {0xABCD00000000, 0xABCD},
      {0xFFFFFFFF00000001, 1},
      {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF},
      {0x89A50209, 0x89A50209},  // shares the mark of 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(markOf(c.v), c.want);
  }
}

TEST(SetSketchTest, StoredMarksAsText) {
  struct Case {
    std::string name;
    uint64_t v;
    std::string want;
  };
  std::vector<Case> cases = {
      {"value 0 stores the fixed mark", 0,
       "Modulus 2: [2309292553 0]\n"
       "Modulus 3: [2309292553 0 0]\n"
       "Modulus 5: [2309292553 0 0 0 0]\n"
       "Modulus 7: [2309292553 0 0 0 0 0 0]\n"
       "Modulus 11: [2309292553 0 0 0 0 0 0 0 0 0 0]\n"
       "Modulus 13: [2309292553 0 0 0 0 0 0 0 0 0 0 0 0]\n"
       "Modulus 17: [2309292553 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n"},
      {"2^32 stores 1 at 2^32 mod each row", uint64_t{1} << 32,
       "Modulus 2: [1 0]\n"
       "Modulus 3: [0 1 0]\n"
       "Modulus 5: [0 1 0 0 0]\n"
       "Modulus 7: [0 0 0 0 1 0 0]\n"
       "Modulus 11: [0 0 0 0 1 0 0 0 0 0 0]\n"
       "Modulus 13: [0 0 0 0 0 0 0 0 0 1 0 0 0]\n"
       "Modulus 17: [0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sketch s = mustNew(0);
    EXPECT_EQ(s.Update(c.v), kNew);
    EXPECT_EQ(s.String(), c.want);
  }
}

// Each step: the value, the answer, and usedLower/usedUpper afterwards.
TEST(SetSketchTest, UpdateAnswersAndCounters) {
  const uint64_t v = 3;
  struct Step {
    uint64_t v;
    int want;
    uint32_t lower;
    uint32_t upper;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"new, then seen", {{v, kNew, 1, 1}, {v, kSeen, 1, 1}, {v, kSeen, 1, 1}}},
      {"every slot taken by another mark is perhaps seen",
       {{v + kAllRows, kNew, 1, 1}, {v, kPerhapsSeen, 1, 2}, {v, kSeen, 1, 2}}},
      {"one row still holding the mark is seen",
       {{v, kNew, 1, 1}, {v + kFirstSixRows, kNew, 2, 2}, {v, kSeen, 2, 2}}},
      {"an empty slot in the last row is new", {{v + kFirstSixRows, kNew, 1, 1}, {v, kNew, 2, 2}}},
      {"another value with the same mark and slots is taken for it",
       {{v, kNew, 1, 1}, {v + (uint64_t{255255} << 32), kSeen, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sketch s = mustNew(0);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& st = c.steps[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(s.Update(st.v), st.want);
      EXPECT_EQ(s.usedLower(), st.lower);
      EXPECT_EQ(s.usedUpper(), st.upper);
    }
  }
}

// At its capacity, a sketch answers almost every distinct value new; the counters follow the
// answers; a value just stored is always seen.
TEST(SetSketchTest, DistinctValuesAtCapacity) {
  for (int64_t size : {128, 7500}) {
    SCOPED_TRACE(size);
    Sketch s = mustNew(size);
    std::mt19937_64 rng(static_cast<uint64_t>(size));
    std::unordered_set<uint64_t> values;
    while (values.size() < s.capacity()) {
      values.insert(rng());
    }
    uint32_t counts[3] = {0, 0, 0};
    for (uint64_t v : values) {
      int a = s.Update(v);
      ASSERT_GE(a, kNew);
      ASSERT_LE(a, kSeen);
      counts[a]++;
      ASSERT_EQ(s.Update(v), kSeen);
    }
    EXPECT_EQ(s.usedLower(), counts[kNew]);
    EXPECT_EQ(s.usedUpper(), counts[kNew] + counts[kPerhapsSeen]);
    EXPECT_GT(counts[kNew], s.capacity() * 9 / 10);
    EXPECT_EQ(counts[kSeen], 0u) << "a false 'seen' needs a 32-bit mark collision";
  }
}

TEST(SetSketchTest, ResetForgetsEverything) {
  Sketch s = mustNew(120);
  const std::string empty = s.String();
  for (uint64_t v = 0; v < 100; v++) {
    s.Update(v * 977);
  }
  s.Reset();
  EXPECT_EQ(s.usedLower(), 0u);
  EXPECT_EQ(s.usedUpper(), 0u);
  EXPECT_EQ(s.String(), empty);
  EXPECT_EQ(s.capacity(), 122u);
  EXPECT_EQ(s.Update(977), kNew);
}

TEST(SetSketchTest, Sizes) {
  struct Case {
    int64_t size;
    bool ok;
    uint32_t capacity;
  };
  std::vector<Case> cases = {
      {0, true, 2},        {120, true, 122}, {1000000, true, 1000011}, {1048588, true, 1048589},
      {1048589, false, 0}, {-1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto s = NewSketch(c.size);
    ASSERT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().text(), "NewSketch unsupported size");
      continue;
    }
    EXPECT_EQ(s->capacity(), c.capacity);
    EXPECT_EQ(s->Update(12345), kNew);
    EXPECT_EQ(s->Update(12345), kSeen);
  }
}

}  // namespace
}  // namespace bm::stats::sketch::set
