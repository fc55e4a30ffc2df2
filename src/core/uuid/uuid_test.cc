#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

namespace bm::uuid {
namespace {

bool isLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

TEST(UuidTest, RandFormat) {
  auto a = Rand();
  auto b = Rand();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(isLowerHex(*a)) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::string(32, '0'));

  auto c = Rand(3);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->size(), 6u);
  EXPECT_TRUE(isLowerHex(*c));
  EXPECT_EQ(Rand(0).value(), "");
}

}  // namespace
}  // namespace bm::uuid
