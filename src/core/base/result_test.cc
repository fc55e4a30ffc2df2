#include "core/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace bm {
namespace {

Result<int> half(int v) {
  if (v % 2 != 0) {
    return Err(fmt::format("odd {}", v));
  }
  return v / 2;
}

Status check(bool ok) {
  if (!ok) {
    return Err(Error("refused"));
  }
  return Ok();
}

struct Pair {
  int a;
  std::string b;
};

// The Result type keeps every access of tl::expected, and the chaining helpers accept callables
// that answer a Result.
TEST(Result, KeepsTheAccessorsAndChains) {
  Result<int> r = half(8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), 4);
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(half(3).error().text(), "odd 3");
  EXPECT_EQ(half(3).value_or(-1), -1);

  Result<Pair> p = Pair{1, "x"};
  EXPECT_EQ(p->b, "x");

  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  std::unique_ptr<int> moved = std::move(*owned);
  EXPECT_EQ(*moved, 7);

  Result<int> quarter = half(8).and_then(half);
  EXPECT_EQ(*quarter, 2);
  Result<int> failed = half(6).and_then(half);
  EXPECT_EQ(failed.error().text(), "odd 3");
  Result<std::string> mapped = half(4).map([](int v) { return std::to_string(v); });
  EXPECT_EQ(*mapped, "2");

  Status st = check(true).and_then([] { return check(false); });
  ASSERT_FALSE(st);
  EXPECT_EQ(fmt::format("{}", st.error()), "refused");
  EXPECT_TRUE(check(true));

  tl::expected<int, Error> plain = 5;
  Result<int> converted = plain;
  EXPECT_EQ(*converted, 5);
  EXPECT_TRUE(half(3) == Err("odd 3"));
  EXPECT_TRUE(half(4) == 2);
}

static_assert(std::is_same_v<Status, Result<void>>);

}  // namespace
}  // namespace bm
