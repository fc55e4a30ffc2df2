#include "agents/queryagent/filter/sample_chain/sample_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/audit_first/audit_first.h"
#include "agents/queryagent/filter/debug_queries/debug_queries.h"
#include "agents/queryagent/filter/drop_brindlemoor_queries/drop_brindlemoor_queries.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/fake_event.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/query_error/query_error.h"

namespace bm::queryagent::filter::sample_chain {
namespace {

constexpr int64_t kT0 = 1700000040;

std::vector<std::string> kinds(const FilterChain& c) {
  std::vector<std::string> out;
  for (const FilterPtr& f : c.filters()) {
    const Filter& ref = *f;
    const std::type_info& t = typeid(ref);
    if (t == typeid(eligible::EligibleFilter)) {
      out.push_back("eligible");
    } else if (t == typeid(long_running::LongRunningFilter)) {
      out.push_back("long_running");
    } else if (t == typeid(probability::ProbabilityFilter)) {
      out.push_back("probability");
    } else if (t == typeid(query_error::ErrorFilter)) {
      out.push_back("error");
    } else if (t == typeid(limit::LimitFilter)) {
      out.push_back("limit");
    } else if (t == typeid(audit::AuditFilter)) {
      out.push_back("audit");
    } else if (t == typeid(audit_first::AuditFirst)) {
      out.push_back("audit_first");
    } else if (t == typeid(debug_queries::DebugQueriesFilter)) {
      out.push_back("debug_queries");
    } else if (t == typeid(drop_unsampled::DropUnsampledFilter)) {
      out.push_back("drop_unsampled");
    } else if (t == typeid(drop_brindlemoor_queries::DropBrindlemoorQueriesFilter)) {
      out.push_back("drop_brindlemoor_queries");
    } else if (t == typeid(pattern::PatternFilter)) {
      out.push_back("pattern");
    } else {
      out.push_back("?");
    }
  }
  return out;
}

// The process-wide filters are put back as the start-up leaves them without options.
class SampleChain : public ::testing::Test {
 protected:
  void TearDown() override {
    extraSampleFilters().clear();
    patternSampleFilter() = Dummy();
  }
};

TEST_F(SampleChain, OrderAndDummies) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    Options o;
    V want;
  } cases[] = {
      {"defaults",
       {},
       {"eligible", "long_running", "probability", "error", "limit", "drop_unsampled",
        "drop_brindlemoor_queries"}},
      {"no long-running at 0",
       {0, 360, 7500, 120},
       {"eligible", "probability", "error", "limit", "drop_unsampled", "drop_brindlemoor_queries"}},
      {"no probability below an interval of 1",
       {1, 0.999, 7500, 120},
       {"eligible", "long_running", "error", "limit", "drop_unsampled",
        "drop_brindlemoor_queries"}},
      {"no probability without slots",
       {1, 360, 0, 120},
       {"eligible", "long_running", "error", "limit", "drop_unsampled",
        "drop_brindlemoor_queries"}},
      {"no limit below 1",
       {-1, 1, 1, 0},
       {"eligible", "probability", "error", "drop_unsampled", "drop_brindlemoor_queries"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = NewSampleChain(c.o);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(kinds(*chain), c.want);
  }
}

TEST_F(SampleChain, WithEveryOptionalFilter) {
  auto audit = audit::New("secret");
  auto first = audit_first::New(7500);
  auto pat = pattern::New("^get ", "");
  ASSERT_TRUE(audit && first && pat);
  extraSampleFilters() = {*audit, *first, debug_queries::New({{42, true}}), debug_queries::New({})};
  patternSampleFilter() = *pat;
  auto chain = NewSampleChain({});
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(kinds(*chain),
            (std::vector<std::string>{"eligible", "long_running", "probability", "error", "limit",
                                      "audit", "audit_first", "debug_queries", "drop_unsampled",
                                      "drop_brindlemoor_queries", "pattern"}));
  // A restart builds new state around the same shared filters.
  auto again = NewSampleChain({});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->filters()[5], chain->filters()[5]);
  EXPECT_NE(again->filters()[2], chain->filters()[2]);
}

TEST_F(SampleChain, RefusedSketchSizes) {
  for (Options o : {Options{1, 360, 1048589, 120}, Options{1, 360, 7500, 1048589}}) {
    auto chain = NewSampleChain(o);
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error().text(), "NewSketch unsupported size");
  }
}

TEST_F(SampleChain, EventsThroughTheDefaultChain) {
  auto chain = NewSampleChain({}, [] { return 0.0; });
  ASSERT_TRUE(chain.has_value());
  auto* prob = dynamic_cast<probability::ProbabilityFilter*>(chain->filters()[2].get());
  ASSERT_NE(prob, nullptr);
  bm::Time now = bm::Time::fromUnix(kT0, 0);

  FakeEvent dropped;
  dropped.action = "prepare";
  dropped.query_id = 77;
  EXPECT_EQ(chain->Check(now, dropped), kDrop);
  EXPECT_EQ(prob->sketch().Lookup(77), 0u) << "filters after a drop do not see the event";

  FakeEvent e;
  e.text = "get k";
  e.duration = bm::Duration{20000};
  EXPECT_EQ(chain->Check(now, e).String(), "[SAMPLE]");
  EXPECT_EQ(chain->Check(now, e).String(), "[DROP]");
  e.error = "ERR";
  EXPECT_EQ(chain->Check(now, e).String(), "[SAMPLE|IMPORTANT]");
  // The same query again in the minute: the limit takes the sample back, so it is dropped.
  EXPECT_EQ(chain->Check(now, e).String(), "[DROP|IMPORTANT|RATELIMITED]");

  FakeEvent own;
  own.query_id = 99;
  own.text = "get sampleexplain";
  EXPECT_EQ(chain->Check(now, own).String(), "[DROP|SAMPLE]");
}

// The chain's plan answers as the plain loop over the same filters: two chains built alike, one
// checked by its plan and one by the loop, see the same varied stream and must agree on every
// event (their filters keep state, so a difference also shows in the answers after it).
TEST_F(SampleChain, PlanAnswersAsTheLoop) {
  // Each chain gets extra and pattern filters of its own, so that neither sees the other's events.
  auto withOwnExtras = [](const Options& o, probability::Draw draw) {
    auto audit = audit::New("secret");
    auto pat = pattern::New("^get ", "");
    EXPECT_TRUE(audit && pat);
    extraSampleFilters() = {*audit, debug_queries::New({{42, true}})};
    patternSampleFilter() = *pat;
    return NewSampleChain(o, std::move(draw));
  };
  for (Options o : {Options{}, Options{0.001, 1, 64, 2}, Options{-1, 1, 64, 0}}) {
    uint64_t seed_a = 7;
    uint64_t seed_b = 7;
    auto next = [](uint64_t& s) {
      s = s * 6364136223846793005u + 1442695040888963407u;
      return s >> 33;
    };
    auto planned =
        withOwnExtras(o, [&] { return static_cast<double>(next(seed_a) % 1000) / 1000; });
    auto other = withOwnExtras(o, [&] { return static_cast<double>(next(seed_b) % 1000) / 1000; });
    ASSERT_TRUE(planned && other);
    const FilterChain loop =
        NewFilterChain(std::vector<FilterPtr>(other->filters().begin(), other->filters().end()));
    uint64_t pick = 3;
    for (int i = 0; i < 20000; ++i) {
      SCOPED_TRACE(i);
      FakeEvent e;
      const uint64_t v = next(pick);
      e.query_id = v % 50 == 0 ? 42 : v % 9;
      e.action = v % 31 == 0 ? "prepare" : (v % 7 == 0 ? "execute" : "query");
      e.cursor_op = v % 97 == 0;
      e.text = v % 13 == 0 ? "" : (v % 3 == 0 ? "get k secret" : "set k v");
      e.error = v % 17 == 0 ? "ERR" : "";
      e.warnings = v % 19 == 0 ? 1 : 0;
      e.duration = bm::Duration{static_cast<int64_t>(v % 5 == 0 ? 1000 : (v % 4000) * 1000000)};
      if (v % 23 == 0) {
        e.tags = {{"bmopts", "sampleexplain"}};
      }
      const bm::Time now = bm::Time::fromUnix(kT0 + i / 40, 0);
      ASSERT_EQ(planned->Check(now, e).String(), loop.Check(now, e).String());
    }
  }
}

}  // namespace
}  // namespace bm::queryagent::filter::sample_chain
