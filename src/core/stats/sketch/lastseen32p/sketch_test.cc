#include "core/stats/sketch/lastseen32p/sketch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bm::stats::sketch::lastseen32p {
namespace {

// Rows of a size-0 sketch are 2, 3, 5, 7, 11, 13 and 17 long (see the set sketch's test).
constexpr uint64_t kAllRows = 510510;
constexpr uint64_t kFirstSixRows = 30030;

Sketch mustNew(int64_t size) {
  auto s = NewSketch(size);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return std::move(*s);
}

// Each step: LookupAndUpdate(v, t), its answer, then the counters and the latest stamp.
TEST(LastSeen32pSketchTest, LookupAndUpdate) {
  const uint64_t v = 3;
  const uint64_t other = v + kAllRows;                 // every slot shared, other low bits
  const uint64_t partner = v + kFirstSixRows;          // all but the last row shared
  const uint64_t allButFirst = v + 255255;             // all but the first row shared
  const uint64_t twin = v + (uint64_t{255255} << 32);  // same slots, same low bits
  struct Step {
    uint64_t v;
    uint32_t t;
    uint32_t last;
    int state;
    uint32_t lower;
    uint32_t upper;
    uint32_t stamp;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"new then seen",
       {{v, 100, 0, kNew, 1, 1, 100},
        {v, 105, 100, kSeen, 1, 1, 105},
        {v, 107, 105, kSeen, 1, 1, 107}}},
      {"stamps never go backwards",
       {{v, 100, 0, kNew, 1, 1, 100},
        {v, 90, 100, kSeen, 1, 1, 100},
        {v, 0, 100, kSeen, 1, 1, 100}}},
      {"time 0 first stores the stamp 1", {{v, 0, 0, kNew, 1, 1, 1}, {v, 0, 1, kSeen, 1, 1, 1}}},
      {"slots of another value: perhaps seen with its stamp",
       {{other, 100, 0, kNew, 1, 1, 100},
        {v, 110, 100, kPerhapsSeen, 1, 2, 110},
        {other, 120, 110, kPerhapsSeen, 1, 3, 120}}},
      {"oldest stamp among other values",
       {{other, 100, 0, kNew, 1, 1, 100},
        {partner, 130, 0, kNew, 2, 2, 130},
        {v, 140, 100, kPerhapsSeen, 2, 3, 140}}},
      {"one empty row is new with 0",
       {{partner, 100, 0, kNew, 1, 1, 100}, {v, 110, 0, kNew, 2, 2, 110}}},
      {"a row still holding the value gives its stamp, not the others'",
       {{v, 100, 0, kNew, 1, 1, 100},
        {partner, 130, 0, kNew, 2, 2, 130},
        {v, 140, 100, kSeen, 2, 2, 140}}},
      {"the first row holding it decides",
       {{v, 100, 0, kNew, 1, 1, 100},
        {allButFirst, 130, 0, kNew, 2, 2, 130},
        {v, 140, 100, kSeen, 2, 2, 140}}},
      {"same slots and low bits are taken for the value",
       {{v, 100, 0, kNew, 1, 1, 100}, {twin, 150, 100, kSeen, 1, 1, 150}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sketch s = mustNew(0);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& st = c.steps[i];
      SCOPED_TRACE(i);
      LastSeen got = s.LookupAndUpdate(st.v, st.t);
      EXPECT_EQ(got.last, st.last);
      EXPECT_EQ(got.state, st.state);
      EXPECT_EQ(s.usedLower(), st.lower);
      EXPECT_EQ(s.usedUpper(), st.upper);
      EXPECT_EQ(s.lastValue(), st.stamp);
    }
  }
}

TEST(LastSeen32pSketchTest, TextFirstValueAndReset) {
  Sketch s = mustNew(0);
  s.LookupAndUpdate(3, 0);
  EXPECT_EQ(s.firstValue(), 1u);
  EXPECT_EQ(s.lastValue(), 1u);
  // stamp 1 in the high half, the low bits 3: 2^32 + 3.
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 4294967299]\n"
            "Modulus 3: [4294967299 0 0]\n"
            "Modulus 5: [0 0 0 4294967299 0]\n"
            "Modulus 7: [0 0 0 4294967299 0 0 0]\n"
            "Modulus 11: [0 0 0 4294967299 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 4294967299 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 4294967299 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
  s.LookupAndUpdate(3, 50);
  EXPECT_EQ(s.firstValue(), 1u);
  EXPECT_EQ(s.lastValue(), 50u);
  s.Reset();
  EXPECT_EQ(s.firstValue(), 0u);
  EXPECT_EQ(s.lastValue(), 0u);
  EXPECT_EQ(s.usedLower(), 0u);
  EXPECT_EQ(s.usedUpper(), 0u);
  LastSeen again = s.LookupAndUpdate(3, 20);
  EXPECT_EQ(again.state, kNew);
  EXPECT_EQ(s.firstValue(), 20u);

  Sketch big = mustNew(7500);
  EXPECT_EQ(big.capacity(), 7507u);
  auto bad = NewSketch(1048589);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace bm::stats::sketch::lastseen32p
