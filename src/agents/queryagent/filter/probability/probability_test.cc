#include "agents/queryagent/filter/probability/probability.h"

#include <gtest/gtest.h>

#include <deque>

#include "agents/queryagent/filter/fake_event.h"

namespace bm::queryagent::filter::probability {
namespace {

constexpr int64_t kT0 = 1700000040;
constexpr double kNoDraw = -1;

// One event of a script: its check time (seconds after kT0), query, incoming bits, the draw it
// must take (kNoDraw: none), the answer and the second the sketch holds afterwards.
struct Step {
  int64_t dt;
  uint64_t id;
  Result in;
  double draw;
  Result want;
  int64_t last;  // seconds after kT0; -kT0 for "never recorded"
};

void run(const std::vector<Step>& script, double interval = 360) {
  std::deque<double> draws;
  int unexpected = 0;
  auto f = New(interval, 7500, [&] {
    if (draws.empty()) {
      unexpected++;
      return 0.5;
    }
    double u = draws.front();
    draws.pop_front();
    return u;
  });
  ASSERT_TRUE(f.has_value());
  for (size_t i = 0; i < script.size(); i++) {
    const Step& s = script[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    if (s.draw != kNoDraw) {
      draws.push_back(s.draw);
    }
    FakeEvent e;
    e.query_id = s.id;
    EXPECT_EQ((*f)->Check(bm::Time::fromUnix(kT0 + s.dt, 0), e, s.in).String(), s.want.String());
    EXPECT_TRUE(draws.empty()) << "the scripted draw was not taken";
    EXPECT_EQ(unexpected, 0) << "drew when it must not";
    draws.clear();
    unexpected = 0;
    EXPECT_EQ((*f)->sketch().Lookup(s.id), static_cast<uint32_t>(kT0 + s.last));
  }
}

TEST(ProbabilityFilter, FirstEventsAndThePerSecondBudget) {
  run({
      {0, 1, Result(), 0.0, kSample, 0},       // never seen: always wanted
      {0, 1, Result(), kNoDraw, Result(), 0},  // same second: nothing, sketch unchanged
      {0, 2, Result(), 0.0, kSample, 0},
      {0, 3, kImportant, 0.0, kImportant | kSample, 0},
      {0, 4, Result(), 0.0, kSample, 0},
      {0, 5, Result(), 0.0, kSample, 0},
      {0, 6, Result(), 0.0, Result(), 0},  // the sixth wanted sample: refused, still recorded
      {0, 6, Result(), kNoDraw, Result(), 0},
      {1, 7, Result(), 0.0, kSample, 1},     // a new second restores five
      {1, 6, Result(), 0.997, Result(), 1},  // gap 1 of 360: wanted only with u >= 1 - 1/360
      {2, 6, Result(), 0.998, kSample, 2},
  });
}

TEST(ProbabilityFilter, GapOverIntervalIsTheChance) {
  run({
      {0, 1, Result(), 0.3, kSample, 0},
      {36, 1, Result(), 0.89, Result(), 36},  // 36/360 = 0.1 < 1 - 0.89
      {72, 1, Result(), 0.9, kSample, 72},    // 0.1 >= 1 - 0.9
      {432, 1, Result(), 0.0, kSample, 432},  // a whole interval: certain
  });
}

TEST(ProbabilityFilter, UnimportantEventsWithinTheIntervalAreLeftAlone) {
  run({
      {0, 1, Result(), 0.0, kSample, 0},
      {10, 1, kUnimportantMarker, kNoDraw, kUnimportantMarker, 0},
      // Important beside the marker is not Unimportant: drawn as usual.
      {20, 1, kUnimportantMarker | kImportant, 0.5, kUnimportantMarker | kImportant, 20},
      {380, 1, kUnimportantMarker, 0.0, kUnimportantMarker | kSample, 380},
      {380, 2, kUnimportantMarker, 0.0, kUnimportantMarker | kSample, 380},  // never seen
  });
}

TEST(ProbabilityFilter, SecondsAreWallClockOfTheCheckIn32Bits) {
  auto f = New(360, 7500, [] { return 0.0; });
  ASSERT_TRUE(f.has_value());
  FakeEvent e;
  e.timestamp = bm::Time::fromUnix(1, 0);  // the event's own time is not used
  EXPECT_EQ((*f)->Check(bm::Time::fromUnix(kT0, 0), e, Result()), kSample);
  EXPECT_EQ((*f)->sketch().Lookup(e.query_id), static_cast<uint32_t>(kT0));
  // Past 2106 the seconds wrap; the filter keeps working on the truncated value.
  const int64_t wrapped = (int64_t{1} << 32) + 100;
  EXPECT_EQ((*f)->Check(bm::Time::fromUnix(wrapped, 0), e, Result()), kSample);
  EXPECT_EQ((*f)->sketch().Lookup(e.query_id), 100u);
}

TEST(ProbabilityFilter, RefusedSketchSizeAndTheDefaultGenerator) {
  auto bad = New(360, 2000000);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "NewSketch unsupported size");

  // The built-in generator: about gap/interval of the queries are sampled.
  auto f = New(360, 7500);
  ASSERT_TRUE(f.has_value());
  int sampled = 0;
  for (uint64_t id = 1; id <= 2000; id++) {
    FakeEvent e;
    e.query_id = id;
    (void)(*f)->Check(bm::Time::fromUnix(kT0 + static_cast<int64_t>(id), 0), e, Result());
    // 36 s later: chance 0.1, one query per second so the budget never binds.
    if ((*f)->Check(bm::Time::fromUnix(kT0 + static_cast<int64_t>(id) + 36, 0), e, Result())
            .Sample()) {
      sampled++;
    }
  }
  EXPECT_GT(sampled, 120);
  EXPECT_LT(sampled, 290);
}

}  // namespace
}  // namespace bm::queryagent::filter::probability
