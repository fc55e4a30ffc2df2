#include "core/stats/sketch/lastseen32/sketch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bm::stats::sketch::lastseen32 {
namespace {

// Rows of a size-0 sketch are 2, 3, 5, 7, 11, 13 and 17 long (see the set sketch's test).
constexpr uint64_t kAllRows = 510510;
constexpr uint64_t kFirstSixRows = 30030;

Sketch mustNew(int64_t size) {
  auto s = NewSketch(size);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return std::move(*s);
}

enum class Op { kUpdate, kLookup, kLookupAndUpdate };

TEST(LastSeen32SketchTest, UpdateAndLookup) {
  const uint64_t v = 3;
  struct Step {
    Op op;
    uint64_t v;
    uint32_t t;
    uint32_t want;  // Lookup/LookupAndUpdate: the time; Update: 1 when every slot was taken
  };
  struct Case {
    std::string name;
    int64_t size;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"never stored", 120, {{Op::kLookup, v, 0, 0}, {Op::kLookup, 0, 0, 0}}},
      {"stored time",
       120,
       {{Op::kUpdate, v, 100, 0},
        {Op::kLookup, v, 0, 100},
        {Op::kUpdate, v, 105, 1},
        {Op::kLookup, v, 0, 105}}},
      {"a later time of another value leaves the smallest",
       0,
       {{Op::kUpdate, v, 100, 0},
        {Op::kUpdate, v + kFirstSixRows, 200, 0},
        {Op::kLookup, v, 0, 100}}},
      {"a smaller time of another value overwrites one slot",
       0,
       {{Op::kUpdate, v, 100, 0},
        {Op::kUpdate, v + kFirstSixRows, 50, 0},
        {Op::kLookup, v, 0, 50}}},
      {"all slots taken by another value",
       0,
       {{Op::kUpdate, v + kAllRows, 70, 0}, {Op::kLookup, v, 0, 70}, {Op::kUpdate, v, 80, 1}}},
      {"one empty slot answers 0",
       0,
       {{Op::kUpdate, v + kFirstSixRows, 70, 0}, {Op::kLookup, v, 0, 0}, {Op::kUpdate, v, 80, 0}}},
      {"minimums compare unsigned",
       0,
       {{Op::kUpdate, v, 0xFFFFFFFF, 0},
        {Op::kLookup, v, 0, 0xFFFFFFFF},
        {Op::kUpdate, v + kFirstSixRows, 0x80000000, 0},
        {Op::kLookup, v, 0, 0x80000000}}},
      {"time 0 is an empty slot", 0, {{Op::kUpdate, v, 0, 0}, {Op::kLookup, v, 0, 0}}},
      {"lookup and update",
       120,
       {{Op::kLookupAndUpdate, v, 100, 0},
        {Op::kLookup, v, 0, 100},
        {Op::kLookupAndUpdate, v, 90, 100},
        {Op::kLookup, v, 0, 90}}},
      {"lookup and update answers the smallest old slot",
       0,
       {{Op::kUpdate, v, 100, 0},
        {Op::kUpdate, v + kFirstSixRows, 60, 0},
        {Op::kLookupAndUpdate, v, 300, 60},
        {Op::kLookup, v, 0, 300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sketch s = mustNew(c.size);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& st = c.steps[i];
      SCOPED_TRACE(i);
      switch (st.op) {
        case Op::kUpdate:
          EXPECT_EQ(s.Update(st.v, st.t), st.want == 1);
          break;
        case Op::kLookup:
          EXPECT_EQ(s.Lookup(st.v), st.want);
          break;
        case Op::kLookupAndUpdate:
          EXPECT_EQ(s.LookupAndUpdate(st.v, st.t), st.want);
          break;
      }
    }
  }
}

TEST(LastSeen32SketchTest, TextResetAndSizes) {
  Sketch s = mustNew(0);
  s.Update(3, 9);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 9]\n"
            "Modulus 3: [9 0 0]\n"
            "Modulus 5: [0 0 0 9 0]\n"
            "Modulus 7: [0 0 0 9 0 0 0]\n"
            "Modulus 11: [0 0 0 9 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 9 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 9 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
  s.Reset();
  EXPECT_EQ(s.Lookup(3), 0u);
  EXPECT_EQ(s.String().find('9'), std::string::npos);

  for (int64_t size : {int64_t{128}, int64_t{7500}, int64_t{1048588}}) {
    SCOPED_TRACE(size);
    Sketch big = mustNew(size);
    big.Update(0xDEADBEEFCAFEull, 1700000000);
    EXPECT_EQ(big.Lookup(0xDEADBEEFCAFEull), 1700000000u);
  }
  for (int64_t size : {int64_t{1048589}, int64_t{-5}}) {
    auto bad = NewSketch(size);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "NewSketch unsupported size");
  }
}

}  // namespace
}  // namespace bm::stats::sketch::lastseen32
