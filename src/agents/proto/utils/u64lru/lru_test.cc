#include "agents/proto/utils/u64lru/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "core/base/panic.h"

namespace bm::proto::utils::u64lru {
namespace {

Lru mustNew(uint32_t size) {
  auto l = New(size);
  EXPECT_TRUE(l.has_value());
  return std::move(*l);
}

struct Step {
  char op;  // 'p' Push, 'e' Evict, 't' Touch
  ElemType v;
  uint8_t status;     // Push: the status; Evict, Touch: 1 when present
  ElemType evicted;   // Push: the forgotten value
  std::string after;  // String() after the step
};

TEST(LruTest, PushEvictAndString) {
  struct Case {
    std::string name;
    uint32_t size;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"newest first, a present value moves to the front",
       3,
       {
           {'p', 1, kPushNew, 0, "1"},
           {'p', 2, kPushNew, 0, "2 1"},
           {'p', 3, kPushNew, 0, "3 2 1"},
           {'p', 1, kPushPresent, 0, "1 3 2"},
           {'p', 1, kPushPresent, 0, "1 3 2"},
           {'p', 4, kPushEvicted, 2, "4 1 3"},
           {'p', 18446744073709551615u, kPushEvicted, 3, "18446744073709551615 4 1"},
       }},
      {"evict frees room",
       2,
       {
           {'p', 5, kPushNew, 0, "5"},
           {'e', 6, 0, 0, "5"},
           {'e', 5, 1, 0, ""},
           {'e', 5, 0, 0, ""},
           {'p', 0, kPushNew, 0, "0"},
           {'p', 7, kPushNew, 0, "7 0"},
           {'e', 0, 1, 0, "7"},
           {'p', 8, kPushNew, 0, "8 7"},
           {'p', 9, kPushEvicted, 7, "9 8"},
       }},
      {"touch refreshes a present value and ignores an absent one",
       3,
       {
           {'p', 1, kPushNew, 0, "1"},
           {'p', 2, kPushNew, 0, "2 1"},
           {'t', 3, 0, 0, "2 1"},
           {'t', 1, 1, 0, "1 2"},
           {'t', 1, 1, 0, "1 2"},
           {'p', 3, kPushNew, 0, "3 1 2"},
           {'t', 2, 1, 0, "2 3 1"},
           {'p', 4, kPushEvicted, 1, "4 2 3"},
           {'t', 1, 0, 0, "4 2 3"},
       }},
      {"size 1",
       1,
       {
           {'p', 1, kPushNew, 0, "1"},
           {'p', 1, kPushPresent, 0, "1"},
           {'p', 2, kPushEvicted, 1, "2"},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lru l = mustNew(c.size);
    EXPECT_EQ(l.String(), "");
    for (size_t s = 0; s < c.steps.size(); s++) {
      const Step& st = c.steps[s];
      SCOPED_TRACE("step " + std::to_string(s));
      if (st.op == 'p') {
        PushResult r = l.Push(st.v);
        EXPECT_EQ(r.status, st.status);
        EXPECT_EQ(r.evicted, st.evicted);
      } else if (st.op == 't') {
        EXPECT_EQ(l.Touch(st.v), st.status == 1);
      } else {
        EXPECT_EQ(l.Evict(st.v), st.status == 1);
      }
      EXPECT_EQ(l.String(), st.after);
      EXPECT_EQ(l.Capacity(), c.size);
      size_t words = st.after.empty() ? 0 : std::count(st.after.begin(), st.after.end(), ' ') + 1;
      EXPECT_EQ(l.Len(), words);
    }
  }
}

TEST(LruTest, NewRefusesZero) {
  try {
    (void)New(0);
    ADD_FAILURE() << "size 0 accepted";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()), "invalid list capacity");
  }
}

// Random pushes and evictions over a small value range against a deque model (front newest).
TEST(LruTest, MatchesModel) {
  for (uint32_t size : {1u, 2u, 5u, 16u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::mt19937 rng(size);
    Lru l = mustNew(size);
    std::deque<ElemType> model;
    for (int step = 0; step < 4000; step++) {
      ElemType v = rng() % (size * 2 + 2);
      auto it = std::find(model.begin(), model.end(), v);
      if (rng() % 4 == 0) {
        EXPECT_EQ(l.Evict(v), it != model.end());
        if (it != model.end()) {
          model.erase(it);
        }
      } else {
        PushResult r = l.Push(v);
        if (it != model.end()) {
          EXPECT_EQ(r.status, kPushPresent);
          model.erase(it);
        } else if (model.size() == size) {
          EXPECT_EQ(r.status, kPushEvicted);
          EXPECT_EQ(r.evicted, model.back());
          model.pop_back();
        } else {
          EXPECT_EQ(r.status, kPushNew);
          EXPECT_EQ(r.evicted, 0u);
        }
        model.push_front(v);
      }
      std::string want;
      for (ElemType m : model) {
        want += (want.empty() ? "" : " ") + std::to_string(m);
      }
      ASSERT_EQ(l.String(), want) << "step " << step;
      ASSERT_EQ(l.Len(), model.size());
    }
  }
}

}  // namespace
}  // namespace bm::proto::utils::u64lru
