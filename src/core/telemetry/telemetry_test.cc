#include "core/telemetry/telemetry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bm::telemetry {
namespace {

TEST(MetricNames, ScrubAndDigestNumbers) {
  struct Case {
    std::string_view in;
    std::string_view scrubbed;
    std::string_view digested;
  };
  const Case cases[] = {
      {"du-derur-uvadu", "du_derur_uvadu", "du-derur-uvadu"},
      {"bm_redis_query", "bm_redis_query", "bm_redis_query"},
      {"--Eth0.1", "eth0_1", "--Eth?.?"},
      {"10.0.0.1:6379", "10_0_0_1_6379", "?.?.?.?:?"},
      {"Hello World!", "hello_world_", "Hello World!"},
      {"_", "", "_"},
      {"SELECT?x", "select?x", "SELECT?x"},
      {"a\xc3\xa9", "a_", "a\xc3\xa9"},
      {"a b ", "a_b_", "a b "},
      {"...", "", "..."},
      {"", "", ""},
      {"a1b22", "a1b22", "a?b?"},
      {"1.5", "1_5", "?.?"},
      {"12345", "12345", "?"},
      {"abc", "abc", "abc"},
      {"\x80Zz", "zz", "\x80Zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.scrubbed);
    EXPECT_EQ(DigestNumbers(c.in), c.digested);
  }
}

static_assert(!std::is_copy_constructible_v<Sample>);
static_assert(std::is_nothrow_move_constructible_v<Sample>);
static_assert(std::is_nothrow_move_assignable_v<Sample>);

TEST(PointMap, OnePointPerNameAndEachVisitedOnce) {
  PointMap m;
  std::map<std::string, double> want;
  // Enough names to grow the index several times; every third name set again later.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) {
      if (round == 1 && i % 3 != 0) {
        continue;
      }
      std::string name = fmt::format("host.queries.q.{:016x}.time_us", i * 7919);
      const double v = round * 10000 + i;
      m.set(name, v, 'c');
      want[name] = v;
    }
  }
  m.set("x", 1, 'g');
  m.set("x", 2, 't');
  want["x"] = 2;
  ASSERT_EQ(m.size(), want.size());
  std::map<std::string, int> seen;
  for (const Specimen& p : m) {
    ++seen[p.Name];
    EXPECT_EQ(p.Value, want[p.Name]) << p.Name;
  }
  EXPECT_EQ(seen.size(), want.size());
  for (const auto& [name, n] : seen) {
    EXPECT_EQ(n, 1) << name;
  }
  const Specimen* x = m.find("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Value, 2);
  EXPECT_EQ(x->Type, 't');
  EXPECT_EQ(m.find("y"), nullptr);
  EXPECT_EQ(PointMap{}.find("x"), nullptr);
}

TEST(PointMap, LargeMapsBuiltOneAfterAnotherKeepOnlyTheirOwnPoints) {
  // Large maps hand their buffers on to the next ones: none may see a point of an earlier map.
  auto build = [](int round, int n) {
    PointMap m;
    for (int i = 0; i < n; ++i) {
      m.set(fmt::format("r{}.n{}", round, i), round * 100000 + i, 'g');
    }
    return m;
  };
  PointMap kept = build(0, 9000);
  for (int round = 1; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int n = round % 2 == 0 ? 20000 : 6000;
    PointMap m = build(round, n);
    ASSERT_EQ(m.size(), static_cast<size_t>(n));
    EXPECT_EQ(m.find(fmt::format("r{}.n0", round - 1)), nullptr);
    EXPECT_EQ(m.find("r0.n1"), nullptr);
    for (int i = 0; i < n; i += 997) {
      const Specimen* p = m.find(fmt::format("r{}.n{}", round, i));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->Value, round * 100000 + i);
    }
    size_t own = 0;
    for (const Specimen& p : m) {
      own += p.Name.starts_with(fmt::format("r{}.", round)) ? 1 : 0;
    }
    EXPECT_EQ(own, m.size());
    if (round == 2) {
      kept = std::move(m);  // the map moved over gives its buffers on
    }
  }
  // The map kept across the rounds is untouched by the maps that came after it.
  ASSERT_EQ(kept.size(), 20000u);
  const Specimen* p = kept.find("r2.n19999");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Value, 219999);
}

TEST(GetObservations, OnePerPointWithTheSamplesHostAndTime) {
  Sample empty(7, 9);
  EXPECT_TRUE(GetObservations(empty).empty());

  Sample s(7, 9);
  s.Points.reserve(2);
  s.Points.set("a", 1.5, 'c');
  s.Points.set("b", -2, 'd');
  std::vector<Observation> out(5);  // a reused vector is refilled, not appended to
  GetObservations(s, out);
  ASSERT_EQ(out.size(), 2u);
  std::map<std::string_view, Observation> by_name;
  for (const Observation& o : out) {
    EXPECT_EQ(o.Host, 7u);
    EXPECT_EQ(o.Timestamp, 9u);
    EXPECT_EQ(o.Rate, 0);
    by_name[o.Name] = o;
  }
  EXPECT_EQ(by_name["a"].Value, 1.5);
  EXPECT_EQ(by_name["a"].Type, 'c');
  EXPECT_EQ(by_name["b"].Value, -2);
  EXPECT_EQ(by_name["b"].Type, 'd');
}

}  // namespace
}  // namespace bm::telemetry
