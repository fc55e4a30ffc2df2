#include "core/stats/sketch/lastseen/rows.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace bm::stats::sketch::lastseen {
namespace {

// Resident pages of the whole table, as mincore reports them.
size_t residentPages(const Rows<uint32_t>& r) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto first = reinterpret_cast<uintptr_t>(r.row(0).data()) & ~(page - 1);
  auto last = reinterpret_cast<uintptr_t>(r.row(kRows - 1).data() + r.length(kRows - 1));
  size_t pages = (last - first + page - 1) / page;
  std::vector<unsigned char> vec(pages);
  if (mincore(reinterpret_cast<void*>(first), last - first, vec.data()) != 0) {
    ADD_FAILURE() << "mincore failed";
    return 0;
  }
  size_t n = 0;
  for (unsigned char v : vec) {
    n += v & 1;
  }
  return n;
}

TEST(RowsMemory, LargeTableIsNotResidentUntilWrittenAndAfterClear) {
  auto r = Rows<uint32_t>::make(1000000);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(residentPages(*r), 0u);

  for (uint64_t v = 0; v < 1000; v++) {
    for (int i = 0; i < kRows; i++) {
      r->slot(i, v * 7919) = 1;
    }
  }
  EXPECT_GT(residentPages(*r), 0u);
  r->clear();
  EXPECT_EQ(residentPages(*r), 0u);
  EXPECT_EQ(r->slot(3, 7919), 0u);
}

TEST(RowsMemory, CopiesAndMovesKeepTheSlots) {
  auto made = Rows<uint32_t>::make(100);
  ASSERT_TRUE(made.has_value());
  Rows<uint32_t> a = std::move(*made);
  a.slot(2, 42) = 7;
  Rows<uint32_t> b = a;
  b.slot(2, 42) = 9;
  EXPECT_EQ(a.slot(2, 42), 7u);
  Rows<uint32_t> c = std::move(b);
  EXPECT_EQ(c.slot(2, 42), 9u);
  a = c;
  EXPECT_EQ(a.slot(2, 42), 9u);
  EXPECT_EQ(a.lengths(), c.lengths());
}

}  // namespace
}  // namespace bm::stats::sketch::lastseen
