// Drops what can never be sampled: actions other than "query" and "execute", cursor operations,
// and events tagged bmopts=sampleexplain; marks events without text as unimportant. No state.
#pragma once

#include <cstring>
#include <string_view>

#include "agents/queryagent/filter/filter.h"

namespace bm::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(bm::Time now, const Event& e, Result r) override { return check(now, e, r); }

  // Check's answer, for callers that know the filter's kind.
  [[gnu::always_inline]] Result check(bm::Time /*now*/, const Event& e, Result r) const {
    const std::string_view action = e.Action();
    if (!(isWord(action, "query") || isWord(action, "execute")) || e.IsCursorOp()) {
      return r | kDrop;
    }
    if (e.TextIsEmpty()) {
      r = r | kUnimportantMarker;
    }
    for (const auto& tag : e.Tags()) {
      if (tag.Name == "bmopts" && tag.Value == "sampleexplain") {
        return r | kDrop;
      }
    }
    return r;
  }

 private:
  // s == w for a literal w, compared without a library call.
  template <size_t N>
  static bool isWord(std::string_view s, const char (&w)[N]) {
    return s.size() == N - 1 && std::memcmp(s.data(), w, N - 1) == 0;
  }
};

}  // namespace bm::queryagent::filter::eligible
