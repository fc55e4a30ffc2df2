#include "agents/proto/utils/u64dllist/list.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "core/base/panic.h"

namespace bm::proto::utils::u64dllist {
namespace {

// Checks the circle: Len nodes reachable from the front by next, prev the inverse of next, the
// front's prev the back, every other slot free. Answers the values from the front to the back.
std::vector<ElemType> checkCircle(const List& l) {
  std::vector<ElemType> order;
  IdxType in_use = 0;
  for (IdxType i = 0; i < l.Capacity(); i++) {
    in_use += l.InUse(i) ? 1 : 0;
  }
  EXPECT_EQ(in_use, l.Len());
  EXPECT_LE(l.Len(), l.Capacity());
  if (l.Len() == 0) {
    EXPECT_EQ(l.Front(), kNoIdx);
    EXPECT_EQ(l.Back(), kNoIdx);
    return order;
  }
  EXPECT_TRUE(l.InUse(l.Front()));
  IdxType i = l.Front();
  for (IdxType n = 0; n < l.Len(); n++) {
    EXPECT_TRUE(l.InUse(i)) << "slot " << i;
    if (!l.InUse(i)) {
      return order;
    }
    EXPECT_EQ(l.Prev(l.Next(i)), i);
    order.push_back(l.Get(i));
    i = l.Next(i);
  }
  EXPECT_EQ(i, l.Front()) << "the back's next is not the front";
  EXPECT_EQ(l.Prev(l.Front()), l.Back());
  EXPECT_EQ(l.IsFull(), l.Len() == l.Capacity());
  return order;
}

List mustNew(IdxType cap) {
  auto l = New(cap);
  EXPECT_TRUE(l.has_value());
  return std::move(*l);
}

enum class Op { kPushBack, kForceBack, kMoveToBack, kRemove, kGet };

struct Step {
  Op op;
  uint64_t arg;
  // PushBack/ForceBack: the new index; Remove/Get: the value.
  uint64_t want = 0;
  // ForceBack: evicted index and value.
  IdxType want_evicted_idx = kNoIdx;
  ElemType want_evicted = 0;
  // Non-empty: the call is refused with this text and changes nothing.
  std::string refused;
  // Values from the front to the back after the step.
  std::vector<ElemType> order;
};

struct SequenceCase {
  std::string name;
  IdxType cap;
  std::vector<Step> steps;
};

TEST(ListTest, OperationSequences) {
  const std::vector<SequenceCase> cases = {
      {"capacity 1 with ForceBack",
       1,
       {
           {Op::kPushBack, 7, 0, kNoIdx, 0, "", {7}},
           {Op::kForceBack, 8, 0, 0, 7, "", {8}},
           {Op::kForceBack, 9, 0, 0, 8, "", {9}},
           {Op::kRemove, 0, 9, kNoIdx, 0, "", {}},
       }},
      {"MoveToBack of the front of two only rotates",
       2,
       {
           {Op::kPushBack, 1, 0, kNoIdx, 0, "", {1}},
           {Op::kPushBack, 2, 1, kNoIdx, 0, "", {1, 2}},
           {Op::kMoveToBack, 0, 0, kNoIdx, 0, "", {2, 1}},
           {Op::kMoveToBack, 0, 0, kNoIdx, 0, "", {2, 1}},  // the back: nothing
           {Op::kMoveToBack, 1, 0, kNoIdx, 0, "", {1, 2}},
       }},
      {"MoveToBack of a middle node relinks it",
       4,
       {
           {Op::kPushBack, 10, 0, kNoIdx, 0, "", {10}},
           {Op::kPushBack, 11, 1, kNoIdx, 0, "", {10, 11}},
           {Op::kPushBack, 12, 2, kNoIdx, 0, "", {10, 11, 12}},
           {Op::kMoveToBack, 1, 0, kNoIdx, 0, "", {10, 12, 11}},
           {Op::kMoveToBack, 0, 0, kNoIdx, 0, "", {12, 11, 10}},
       }},
      {"a middle Remove frees the slot the next PushBack takes",
       3,
       {
           {Op::kPushBack, 1, 0, kNoIdx, 0, "", {1}},
           {Op::kPushBack, 2, 1, kNoIdx, 0, "", {1, 2}},
           {Op::kPushBack, 3, 2, kNoIdx, 0, "", {1, 2, 3}},
           {Op::kRemove, 1, 2, kNoIdx, 0, "", {1, 3}},
           {Op::kPushBack, 4, 1, kNoIdx, 0, "", {1, 3, 4}},
           {Op::kRemove, 0, 1, kNoIdx, 0, "", {3, 4}},
           {Op::kForceBack, 5, 0, kNoIdx, 0, "", {3, 4, 5}},
           {Op::kForceBack, 6, 2, 2, 3, "", {4, 5, 6}},
       }},
      {"refusals change nothing",
       2,
       {
           {Op::kRemove, 0, 0, kNoIdx, 0, "Remove and item not present", {}},
           {Op::kGet, 0, 0, kNoIdx, 0, "Get with invalid idx", {}},
           {Op::kMoveToBack, 0, 0, kNoIdx, 0, "MoveToBack and item not present", {}},
           {Op::kPushBack, 5, 0, kNoIdx, 0, "", {5}},
           {Op::kRemove, 1, 0, kNoIdx, 0, "Remove and item not present", {5}},
           {Op::kRemove, 2, 0, kNoIdx, 0, "Remove and item not present", {5}},
           {Op::kRemove, kNoIdx, 0, kNoIdx, 0, "Remove and item not present", {5}},
           {Op::kMoveToBack, 7, 0, kNoIdx, 0, "MoveToBack and item not present", {5}},
           {Op::kGet, 1, 0, kNoIdx, 0, "Get with invalid idx", {5}},
           {Op::kPushBack, 6, 1, kNoIdx, 0, "", {5, 6}},
           {Op::kPushBack, 7, 0, kNoIdx, 0, "PushBack on a full list", {5, 6}},
           {Op::kGet, 1, 6, kNoIdx, 0, "", {5, 6}},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List l = mustNew(c.cap);
    for (size_t s = 0; s < c.steps.size(); s++) {
      const Step& st = c.steps[s];
      SCOPED_TRACE("step " + std::to_string(s));
      auto run = [&] {
        switch (st.op) {
          case Op::kPushBack:
            EXPECT_EQ(l.PushBack(st.arg), st.want);
            break;
          case Op::kForceBack: {
            ForceBackResult r = l.ForceBack(st.arg);
            EXPECT_EQ(r.idx, st.want);
            EXPECT_EQ(r.evictedIdx, st.want_evicted_idx);
            EXPECT_EQ(r.evicted, st.want_evicted);
            break;
          }
          case Op::kMoveToBack:
            l.MoveToBack(static_cast<IdxType>(st.arg));
            break;
          case Op::kRemove:
            EXPECT_EQ(l.Remove(static_cast<IdxType>(st.arg)), st.want);
            break;
          case Op::kGet:
            EXPECT_EQ(l.Get(static_cast<IdxType>(st.arg)), st.want);
            break;
        }
      };
      if (st.refused.empty()) {
        run();
      } else {
        try {
          run();
          ADD_FAILURE() << "not refused";
        } catch (const Panic& p) {
          EXPECT_EQ(std::string(p.what()), st.refused);
        }
      }
      EXPECT_EQ(checkCircle(l), st.order);
    }
  }
}

TEST(ListTest, NewRefusesZeroCapacity) {
  try {
    (void)New(0);
    ADD_FAILURE() << "capacity 0 accepted";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()), "invalid list capacity");
  }
}

TEST(ListTest, NewReportsAnImpossibleCapacity) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators abort on huge requests";
#else
  // 4294967295 slots need about 86 GB. Only run where that exceeds the machine's memory, so that
  // the allocation is sure to be refused rather than granted and touched.
  struct sysinfo si {};
  ASSERT_EQ(sysinfo(&si), 0);
  double total =
      (static_cast<double>(si.totalram) + static_cast<double>(si.totalswap)) * si.mem_unit;
  if (total > 60e9) {
    GTEST_SKIP() << "this machine might grant 86 GB";
  }
  auto huge = New(0xFFFFFFFF);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().text(), "list capacity 4294967295: out of memory");
#endif
}

// Thousands of random operations against a std::list of (index, value) pairs.
TEST(ListTest, MatchesModel) {
  for (IdxType cap : {1u, 2u, 3u, 8u, 50u}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    std::mt19937_64 rng(cap);
    List l = mustNew(cap);
    std::list<std::pair<IdxType, ElemType>> model;  // front to back
    std::vector<IdxType> freed;                     // the model's free list, last freed at the back
    ElemType next_val = 1;
    auto find = [&](IdxType i) {
      return std::find_if(model.begin(), model.end(), [i](const auto& e) { return e.first == i; });
    };
    for (int step = 0; step < 5000; step++) {
      int op = static_cast<int>(rng() % 4);
      auto pick = static_cast<IdxType>(rng() % (cap + 1));  // sometimes out of range or free
      if (op == 0 && !l.IsFull()) {
        IdxType i = l.PushBack(next_val);
        if (!freed.empty()) {
          EXPECT_EQ(i, freed.back());
          freed.pop_back();
        }
        EXPECT_EQ(find(i), model.end());
        model.emplace_back(i, next_val++);
      } else if (op == 1) {
        bool full = l.IsFull();
        ForceBackResult r = l.ForceBack(next_val);
        if (full) {
          EXPECT_EQ(r.evictedIdx, model.front().first);
          EXPECT_EQ(r.evicted, model.front().second);
          EXPECT_EQ(r.idx, r.evictedIdx);
          model.pop_front();
        } else {
          EXPECT_EQ(r.evictedIdx, kNoIdx);
          EXPECT_EQ(r.evicted, 0u);
          if (!freed.empty()) {
            EXPECT_EQ(r.idx, freed.back());
            freed.pop_back();
          }
        }
        model.emplace_back(r.idx, next_val++);
      } else if (op == 2) {
        auto it = find(pick);
        if (it == model.end()) {
          EXPECT_THROW(l.MoveToBack(pick), Panic);
        } else {
          l.MoveToBack(pick);
          model.splice(model.end(), model, it);
        }
      } else if (op == 3) {
        auto it = find(pick);
        if (it == model.end()) {
          EXPECT_THROW(l.Remove(pick), Panic);
        } else {
          EXPECT_EQ(l.Remove(pick), it->second);
          model.erase(it);
          freed.push_back(pick);
        }
      }
      std::vector<ElemType> want;
      for (const auto& e : model) {
        want.push_back(e.second);
      }
      ASSERT_EQ(checkCircle(l), want) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace bm::proto::utils::u64dllist
