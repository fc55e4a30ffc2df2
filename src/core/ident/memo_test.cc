#include "core/ident/memo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ident/ident.h"

namespace bm::ident {
namespace {

// Texts that share the quick hash's inputs (both ends, the length) or its slot still get their own
// identifiers, in any order and when asked again.
TEST(IdMemoTest, AnswersAreIdFromStringsAlsoOnCollisions) {
  const std::vector<std::string> texts = {
      "get k",
      "get k",
      "",
      "set user:1000:name ?",
      "set user:2000:name ?",
      "set user:1000:name ?",
      "x",
      std::string(IdMemo::kMaxText, 'a'),
      std::string(IdMemo::kMaxText + 1, 'a'),
      std::string(IdMemo::kMaxText + 1, 'a'),
  };
  IdMemo memo;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& t : texts) {
      SCOPED_TRACE(t);
      EXPECT_EQ(memo.idOf(t), IDFromString(t));
      EXPECT_EQ(cachedIDFromString(t), IDFromString(t));
    }
  }
  EXPECT_EQ(IdMemo::quickHash("set user:1000:name ?"), IdMemo::quickHash("set user:2000:name ?"));
}

}  // namespace
}  // namespace bm::ident
