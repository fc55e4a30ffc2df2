#include "agents/proto/query/record_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "agents/proto/query/ref.h"
#include "testing/alloc_counter.h"

namespace bm::proto::query {
namespace {

struct Block {
  void* at = nullptr;
  uint8_t cls = 0;
};

std::vector<Block> takeMany(size_t n, size_t bytes) {
  std::vector<Block> out(n);
  for (Block& b : out) {
    b.at = takeRecordBlock(bytes, b.cls);
    std::memset(b.at, 0x5a, bytes);
  }
  return out;
}

// Gives the blocks back on a thread of its own, which then ends; answers how many blocks (and the
// thread's own few allocations) went to the allocator meanwhile.
long giveBackElsewhere(const std::vector<Block>& blocks) {
  const long frees = testkit::freeCount();
  std::thread([&] {
    for (const Block& b : blocks) {
      giveRecordBlock(b.at, b.cls);
    }
  }).join();
  return testkit::freeCount() - frees;
}

TEST(RecordPool, ClassesAndAlignment) {
  struct Case {
    size_t bytes;
    uint8_t cls;
  };
  for (const Case& c :
       std::vector<Case>{{1, 1}, {64, 1}, {65, 2}, {200, 4}, {512, 8}, {513, 0}, {4096, 0}}) {
    SCOPED_TRACE(c.bytes);
    uint8_t cls = 99;
    void* b = takeRecordBlock(c.bytes, cls);
    EXPECT_EQ(cls, recordPoolEnabled() ? c.cls : 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % kRecordLine, 0u);
    std::memset(b, 0x5a, c.bytes);
    giveRecordBlock(b, cls);
  }
}

TEST(RecordPool, ReusesWhatThisThreadGaveBack) {
  if (!recordPoolEnabled()) {
    GTEST_SKIP() << "this build takes every block from the allocator";
  }
  std::thread([] {
    uint8_t cls = 0;
    void* b = takeRecordBlock(150, cls);
    giveRecordBlock(b, cls);
    const RecordPoolStats before = threadRecordPoolStats();
    const long news = testkit::allocationCount();
    uint8_t again_cls = 0;
    EXPECT_EQ(takeRecordBlock(130, again_cls), b);  // the same class: 3 lines
    EXPECT_EQ(again_cls, cls);
    EXPECT_EQ(testkit::allocationCount(), news);
    EXPECT_EQ(threadRecordPoolStats().reused, before.reused + 1);
    giveRecordBlock(b, again_cls);
  }).join();
}

// Blocks made on one thread and freed on another (the capture road's pattern) come back to the
// making thread through the depot, each one once; a thread's own magazines are freed when it ends.
TEST(RecordPool, BlocksFreedElsewhereComeBackThroughTheDepot) {
  if (!recordPoolEnabled()) {
    GTEST_SKIP() << "this build takes every block from the allocator";
  }
  constexpr size_t kBlocks = 6 * kMagazineSlots;
  constexpr size_t kBytes = 300;  // 5 lines
  std::vector<Block> made;
  std::thread([&] { made = takeMany(kBlocks, kBytes); }).join();
  const long freed = giveBackElsewhere(made);
  EXPECT_LE(freed, static_cast<long>(2 * kMagazineSlots) + 16);  // the freeing thread's own

  std::set<void*> given;
  for (const Block& b : made) {
    given.insert(b.at);
  }
  std::thread([&] {
    std::vector<Block> again = takeMany(kBlocks, kBytes);
    const RecordPoolStats st = threadRecordPoolStats();
    EXPECT_GE(st.reused, 2 * kMagazineSlots);
    std::set<void*> seen;
    size_t from_given = 0;
    for (const Block& b : again) {
      EXPECT_TRUE(seen.insert(b.at).second) << "a block handed out twice";
      from_given += given.count(b.at);
    }
    EXPECT_GE(from_given, st.reused);
    for (const Block& b : again) {
      giveRecordBlock(b.at, b.cls);
    }
  }).join();
}

// What the depot keeps is bounded: beyond kDepotMagazines full magazines per class, the blocks
// given back go to the allocator.
TEST(RecordPool, DepotKeepsAtMostItsMagazines) {
  if (!recordPoolEnabled()) {
    GTEST_SKIP() << "this build takes every block from the allocator";
  }
  constexpr size_t kBlocks = (kDepotMagazines + 6) * kMagazineSlots;
  constexpr size_t kBytes = 500;  // 8 lines: no other test uses this class
  std::vector<Block> made;
  std::thread([&] { made = takeMany(kBlocks, kBytes); }).join();
  const long freed = giveBackElsewhere(made);
  EXPECT_GE(freed, static_cast<long>(kBlocks - kDepotMagazines * kMagazineSlots));

  std::thread([&] {
    std::vector<Block> again = takeMany(kBlocks, kBytes);
    EXPECT_EQ(threadRecordPoolStats().reused, kDepotMagazines * kMagazineSlots);
    for (const Block& b : again) {
      giveRecordBlock(b.at, b.cls);
    }
  }).join();
}

class Small final : public RefCounted {
 public:
  explicit Small(int v) : value(v) {}
  int value;
};

// Records made on one thread and dropped on another, after a copy was held there, give their block
// back with its class (kept beside the reference count), and the making thread reuses it.
TEST(RecordPool, RecordsFreedElsewhereAreReusedByTheirMaker) {
  if (!recordPoolEnabled()) {
    GTEST_SKIP() << "this build takes every block from the allocator";
  }
  constexpr int kRecords = 4 * static_cast<int>(kMagazineSlots);
  std::vector<Ref<Small>> made;
  std::set<const void*> blocks;
  std::thread([&] {
    for (int i = 0; i < kRecords; ++i) {
      made.push_back(makeRef<Small>(i));
      blocks.insert(made.back().get());
    }
  }).join();
  std::thread([&] {
    for (int i = 0; i < kRecords; ++i) {
      const Ref<Small> copy = made[i];
      EXPECT_EQ(copy->refCount(), 2u);
      EXPECT_EQ(copy->value, i);
    }
    made.clear();
  }).join();
  std::thread([&] {
    std::vector<Ref<Small>> again;
    size_t from_before = 0;
    for (int i = 0; i < kRecords; ++i) {
      again.push_back(makeRef<Small>(-i));
      EXPECT_EQ(again.back()->refCount(), 1u);
      from_before += blocks.count(again.back().get());
    }
    EXPECT_GE(threadRecordPoolStats().reused, kMagazineSlots);
    EXPECT_GE(from_before, threadRecordPoolStats().reused);
  }).join();
}

}  // namespace
}  // namespace bm::proto::query
