#include "core/stats/sketch/setbyte/sketch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bm::stats::sketch::setbyte {
namespace {

// Check values of CRC-64/XZ: "123456789" is the catalogued check value; the others were taken
// from xz's own CRC-64 (`printf '<text>' | xz -C crc64 | xz -lvv -`, column CheckVal) and from a
// bitwise Python loop over the reflected polynomial.
TEST(SetByteSketchTest, Crc64Vectors) {
  std::string all_bytes;
  for (int i = 0; i < 256; i++) {
    all_bytes.push_back(static_cast<char>(i));
  }
  struct Case {
    std::string in;
    uint64_t want;
  };
  std::vector<Case> cases = {
      {"", 0},
      {"a", 0x330284772e652b05},
      {"abc", 0x2cd8094a1a277627},
      {"123456789", 0x995dc9bbdf1939fa},
      {"The quick brown fox jumps over the lazy dog", 0x5b5eb8c2e54aa1c4},
      {"app=checkout", 0x64070b770fbd6f39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(crc64(c.in), c.want);
  }
  SCOPED_TRACE("bytes 0 to 255");
  EXPECT_EQ(crc64(all_bytes), 0x72414b2f65db3ab0ull);
}

TEST(SetByteSketchTest, UpdateIsTheSetSketchOfTheCrc) {
  auto s = NewSketch(120);
  auto plain = set::NewSketch(120);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(plain.has_value());
  struct Case {
    std::string text;
    int want;
  };
  std::vector<Case> cases = {
      {"1234:app:checkout", set::kNew},
      {"1234:app:checkout", set::kSeen},
      {"1234:app:search", set::kNew},
      {"", set::kNew},
      {"", set::kSeen},
      {std::string("a\0b", 3), set::kNew},
      {std::string("a\0c", 3), set::kNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(s->Update(c.text), c.want);
    EXPECT_EQ(plain->Update(crc64(c.text)), c.want);
  }
  EXPECT_EQ(s->String(), plain->String());
  EXPECT_EQ(s->usedLower(), 5u);
  EXPECT_EQ(s->usedUpper(), 5u);
  EXPECT_EQ(s->capacity(), 122u);
  s->Reset();
  EXPECT_EQ(s->usedLower(), 0u);
  EXPECT_EQ(s->Update("1234:app:checkout"), set::kNew);

  auto bad = NewSketch(1048589);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace bm::stats::sketch::setbyte
