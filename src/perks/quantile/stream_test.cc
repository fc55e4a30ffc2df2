#include "perks/quantile/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace bm::perks::quantile {
namespace {

// The summary algorithm written out step by step, with insertion into and removal from the middle
// of the list, as a model for the one-pass merge and compress of Stream (Delta of a merged value
// capped by the group it lands before).
class ModelStream {
 public:
  explicit ModelStream(std::vector<double> targets, double epsilon)
      : targets_(std::move(targets)), epsilon_(epsilon) {}

  void insert(double v) {
    b_.push_back(Sample{v, 1, 0});
    sorted_ = false;
    if (b_.size() == 500) {
      flush();
      compress();
    }
  }

  double query(double q) {
    if (l_.empty()) {
      if (b_.empty()) {
        return 0;
      }
      auto k = static_cast<size_t>(static_cast<double>(b_.size()) * q);
      if (k > 0) {
        k--;
      }
      sortB();
      return b_[k].Value;
    }
    flush();
    double t = std::ceil(q * n_);
    t += std::ceil(f(t) / 2);
    Sample p = l_[0];
    double r = 0;
    for (size_t i = 1; i < l_.size(); i++) {
      const Sample& c = l_[i];
      if (r + c.Width + c.Delta > t) {
        return p.Value;
      }
      r += p.Width;
      p = c;
    }
    return p.Value;
  }

  const Samples& summary() const { return l_; }

 private:
  double f(double r) const {
    double m = std::numeric_limits<double>::max();
    for (double q : targets_) {
      double v = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
      m = std::min(m, v);
    }
    return m;
  }

  void sortB() {
    if (!sorted_) {
      std::stable_sort(b_.begin(), b_.end(),
                       [](const Sample& a, const Sample& c) { return a.Value < c.Value; });
      sorted_ = true;
    }
  }

  void flush() {
    sortB();
    double r = 0;
    size_t i = 0;
    for (const Sample& x : b_) {
      while (i < l_.size() && l_[i].Value <= x.Value) {
        r += l_[i].Width;
        i++;
      }
      if (i < l_.size()) {
        double delta = std::min(std::floor(f(r)) - 1, l_[i].Width + l_[i].Delta - 1);
        l_.insert(l_.begin() + static_cast<std::ptrdiff_t>(i), Sample{x.Value, x.Width, delta});
      } else {
        l_.push_back(Sample{x.Value, x.Width, 0});
      }
      i++;
      n_ += x.Width;
    }
    b_.clear();
  }

  void compress() {
    if (l_.size() < 2) {
      return;
    }
    Sample x = l_.back();
    auto xi = static_cast<std::ptrdiff_t>(l_.size()) - 1;
    double r = n_ - 1 - x.Width;
    for (auto i = static_cast<std::ptrdiff_t>(l_.size()) - 2; i >= 0; i--) {
      Sample c = l_[static_cast<size_t>(i)];
      if (c.Width + x.Width + x.Delta <= f(r)) {
        x.Width += c.Width;
        l_[static_cast<size_t>(xi)] = x;
        l_.erase(l_.begin() + i);
        xi--;
      } else {
        x = c;
        xi = i;
      }
      r -= c.Width;
    }
  }

  std::vector<double> targets_;
  double epsilon_;
  double n_ = 0;
  Samples l_;
  Samples b_;
  bool sorted_ = true;
};

enum class Shape { kUniform, kAscending, kDescending, kFewDistinct, kHeavyTail };

std::vector<double> makeValues(Shape shape, size_t count, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> v(count);
  for (size_t i = 0; i < count; i++) {
    switch (shape) {
      case Shape::kUniform:
        v[i] = static_cast<double>(rng() % 1000000);
        break;
      case Shape::kAscending:
        v[i] = static_cast<double>(i);
        break;
      case Shape::kDescending:
        v[i] = static_cast<double>(count - i);
        break;
      case Shape::kFewDistinct:
        v[i] = static_cast<double>(rng() % 7) * 1000;
        break;
      case Shape::kHeavyTail:
        // Durations in nanoseconds: mostly tens of microseconds, a tail to seconds.
        v[i] = std::floor(20000.0 /
                          std::pow(std::uniform_real_distribution<double>(1e-5, 1)(rng), 1.5));
        break;
    }
  }
  return v;
}

TEST(StreamTest, ExactAnswersBeforeTheFirstFlush) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<double> values;
    double q;
    double want;
  };
  std::vector<Case> cases = {
      {"new stream", {}, 0.99, 0},
      {"new stream, q 0", {}, 0, 0},
      {"new stream, q 1", {}, 1, 0},
      {"10 20 30", {10, 20, 30}, 0.99, 20},  // k = int(2.97) = 2, less one
      {"unsorted", {30, 10, 20}, 0.99, 20},
      {"one value", {42.5}, 0.99, 42.5},
      {"one value, q 0", {7}, 0, 7},
      {"q 0 is the smallest", {5, 3, 9}, 0, 3},
      {"q 1 is the largest", {5, 3, 9}, 1, 9},
      {"q 0.5 of four", {4, 1, 3, 2}, 0.5, 2},  // k = 2, less one
      {"q 0.75 of four", {4, 1, 3, 2}, 0.75, 3},
      {"q above 1 holds to the largest", {5, 3, 9}, 2.5, 9},
      {"negative q holds to the smallest", {5, 3, 9}, -1, 3},
      {"NaN q holds to the smallest", {5, 3, 9}, nan, 3},
      {"negative values", {-1, -3, -2}, 0.99, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s = NewTargeted({0.99});
    for (double v : c.values) {
      s.Insert(v);
    }
    EXPECT_EQ(s.Query(c.q), c.want);
    EXPECT_TRUE(s.summary().empty());
  }
}

TEST(StreamTest, ExactAnswerOf499ValuesThenThe500thFlushesAndCompresses) {
  std::vector<double> values = makeValues(Shape::kUniform, 500, 1);
  Stream s = NewTargeted({0.99});
  for (size_t i = 0; i < 499; i++) {
    s.Insert(values[i]);
  }
  EXPECT_EQ(s.bufferLen(), 499u);
  std::vector<double> sorted(values.begin(), values.begin() + 499);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(s.Query(0.99), sorted[static_cast<size_t>(499 * 0.99) - 1]);
  EXPECT_TRUE(s.summary().empty());

  s.Insert(values[499]);
  EXPECT_EQ(s.bufferLen(), 0u);
  ASSERT_FALSE(s.summary().empty());
  EXPECT_LT(s.summary().size(), 500u) << "the flush was not compressed";
  double width = 0;
  for (size_t i = 0; i < s.summary().size(); i++) {
    width += s.summary()[i].Width;
    if (i > 0) {
      EXPECT_LE(s.summary()[i - 1].Value, s.summary()[i].Value);
    }
  }
  EXPECT_EQ(width, 500);
  EXPECT_EQ(s.summary().back().Value, *std::max_element(values.begin(), values.end()));
}

// The answer's rank in the exact sort of the data lies within epsilon * n of 0.99 * n. Values
// still in the buffer at the query are merged in first, so counts that are not a multiple of 500
// cover the merge of a part-filled buffer (which answered the smallest buffered value before the
// Delta cap). With epsilon 0.001 the groups near the target are narrow enough that the query's
// walk, whose rank runs one group behind, can overshoot by a few epsilon * n: bound 4.
TEST(StreamTest, RankErrorAroundTheTargetStaysWithinEpsilon) {
  struct Case {
    std::string name;
    Shape shape;
    size_t count;
    double epsilon;
    double bound;  // in epsilon * n
  };
  std::vector<Case> cases = {
      {"uniform 500", Shape::kUniform, 500, 0.01, 1},
      {"uniform 501", Shape::kUniform, 501, 0.01, 1},
      {"uniform 1234", Shape::kUniform, 1234, 0.01, 1},
      {"uniform 2999", Shape::kUniform, 2999, 0.01, 1},
      {"uniform 100000", Shape::kUniform, 100000, 0.01, 1},
      {"ascending 20000", Shape::kAscending, 20000, 0.01, 1},
      {"descending 20000", Shape::kDescending, 20000, 0.01, 1},
      {"few distinct 20000", Shape::kFewDistinct, 20000, 0.01, 1},
      {"heavy tail 1777", Shape::kHeavyTail, 1777, 0.01, 1},
      {"heavy tail 50000", Shape::kHeavyTail, 50000, 0.01, 1},
      {"uniform 2999, epsilon 0.001", Shape::kUniform, 2999, 0.001, 4},
      {"uniform 100000, epsilon 0.001", Shape::kUniform, 100000, 0.001, 4},
      {"heavy tail 50000, epsilon 0.001", Shape::kHeavyTail, 50000, 0.001, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values = makeValues(c.shape, c.count, 7);
    Stream s = NewTargeted({0.99});
    s.SetEpsilon(c.epsilon);
    for (double v : values) {
      s.Insert(v);
    }
    double got = s.Query(0.99);
    std::sort(values.begin(), values.end());
    auto below =
        static_cast<double>(std::lower_bound(values.begin(), values.end(), got) - values.begin());
    auto upto =
        static_cast<double>(std::upper_bound(values.begin(), values.end(), got) - values.begin());
    double n = static_cast<double>(c.count);
    double want = 0.99 * n;
    double slack = c.bound * c.epsilon * n;
    EXPECT_GT(upto, 0) << "not one of the inserted values";
    EXPECT_LE(below, want + slack) << "answer " << got;
    EXPECT_GE(upto, want - slack) << "answer " << got;
    EXPECT_LT(s.summary().size(), c.count / 2) << "the summary does not compress";
  }
}

// The one-pass merge and compress keep exactly the groups of the step-by-step algorithm.
TEST(StreamTest, SummaryMatchesTheStepByStepAlgorithm) {
  struct Case {
    std::string name;
    Shape shape;
    size_t count;
    std::vector<double> targets;
    double epsilon;
  };
  std::vector<Case> cases = {
      {"uniform", Shape::kUniform, 7777, {0.99}, 0.01},
      {"heavy tail, epsilon 0.001", Shape::kHeavyTail, 12345, {0.99}, 0.001},
      {"few distinct", Shape::kFewDistinct, 3000, {0.99}, 0.01},
      {"ascending, three targets", Shape::kAscending, 5000, {0.5, 0.9, 0.99}, 0.01},
      {"descending, target 1", Shape::kDescending, 5000, {1}, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values = makeValues(c.shape, c.count, 3);
    Stream s = NewTargeted(c.targets);
    s.SetEpsilon(c.epsilon);
    ModelStream m(c.targets, c.epsilon);
    for (size_t i = 0; i < values.size(); i++) {
      s.Insert(values[i]);
      m.insert(values[i]);
      if (i % 997 == 0) {
        // Queries flush without compressing: they change what later compressions see.
        ASSERT_EQ(s.Query(0.99), m.query(0.99)) << "after " << i + 1;
      }
    }
    for (double q : {0.0, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0}) {
      EXPECT_EQ(s.Query(q), m.query(q)) << "q " << q;
    }
    ASSERT_EQ(s.summary().size(), m.summary().size());
    for (size_t i = 0; i < s.summary().size(); i++) {
      const Sample& a = s.summary()[i];
      const Sample& b = m.summary()[i];
      ASSERT_TRUE(a.Value == b.Value && a.Width == b.Width && a.Delta == b.Delta)
          << "group " << i << ": " << a.Value << "/" << a.Width << "/" << a.Delta << " vs "
          << b.Value << "/" << b.Width << "/" << b.Delta;
    }
  }
}

// Whole numbers below 2^32 are buffered in 32 bits, any other value turns the buffer to doubles
// until the next flush: a buffer that turns part-way, before or after a flush, answers and
// summarises as the step-by-step algorithm does.
TEST(StreamTest, BufferTurnedToDoublesPartWayMatchesTheStepByStepAlgorithm) {
  struct Case {
    std::string name;
    std::vector<size_t> at;  // where the other value goes
    double other;
  };
  const std::vector<Case> cases = {
      {"a fraction in the first buffer", {137}, 12345.5},
      {"2^32 after a flush", {777}, 4294967296.0},
      {"a negative in each of two buffers", {3, 1499}, -20},
      {"minus zero", {250}, -0.0},
      {"the first value of a buffer", {1000}, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values = makeValues(Shape::kHeavyTail, 1800, 11);
    for (size_t i : c.at) {
      values[i] = c.other;
    }
    Stream s = NewTargeted({0.99});
    s.SetEpsilon(0.001);
    ModelStream m({0.99}, 0.001);
    for (size_t i = 0; i < values.size(); i++) {
      s.Insert(values[i]);
      m.insert(values[i]);
      if (i % 97 == 0 || i + 1 == 400) {
        ASSERT_EQ(s.Query(0.99), m.query(0.99)) << "after " << i + 1;
      }
    }
    EXPECT_GT(s.bufferLen(), 0u);  // the answers below merge a part-filled buffer
    for (double q : {0.0, 0.5, 0.99, 1.0}) {
      EXPECT_EQ(s.Query(q), m.query(q)) << "q " << q;
    }
    ASSERT_EQ(s.summary().size(), m.summary().size());
    for (size_t i = 0; i < s.summary().size(); i++) {
      const Sample& a = s.summary()[i];
      const Sample& b = m.summary()[i];
      ASSERT_TRUE(a.Value == b.Value && a.Width == b.Width && a.Delta == b.Delta) << "group " << i;
    }
  }
  // Before any flush the answer is exact from the buffer, whichever form it has.
  Stream s = NewTargeted({0.99});
  for (double v : {7.0, 3.0, 5.5, 9.0}) {
    s.Insert(v);
  }
  EXPECT_EQ(s.Query(0.5), 5.5);
  EXPECT_EQ(s.Query(0.99), 7);
  EXPECT_EQ(s.Query(1), 9);
  s.Reset();
  s.Insert(4000000000.0);
  s.Insert(1);
  EXPECT_EQ(s.Query(1), 4000000000.0);
}

TEST(StreamTest, ResetStartsOver) {
  Stream s = NewTargeted({0.99});
  s.SetEpsilon(0.001);
  for (double v : makeValues(Shape::kUniform, 1700, 5)) {
    s.Insert(v);
  }
  ASSERT_FALSE(s.summary().empty());
  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_TRUE(s.summary().empty());
  s.Insert(12);
  EXPECT_EQ(s.Query(0.99), 12);
  EXPECT_TRUE(s.summary().empty());
  // The 500th insert after the reset is again the first flush, and the total starts from 0.
  for (int i = 1; i < 500; i++) {
    s.Insert(12);
  }
  double width = 0;
  for (const Sample& g : s.summary()) {
    width += g.Width;
  }
  EXPECT_EQ(width, 500);
  EXPECT_EQ(s.Query(0.99), 12);
}

// A value inserted with a width stands for that many observations: from the buffer the answer is
// the value at the observation's position, and through the summary the rank error stays as small
// as for the same observations inserted one by one.
TEST(StreamTest, WeightedValuesCountAsManyObservations) {
  Stream s = NewTargeted({0.99});
  s.SetEpsilon(0.001);
  for (int v = 1; v <= 10; v++) {
    s.Insert(v);
  }
  s.Insert(1000, 90);  // 100 observations, the top 90 at 1000
  EXPECT_EQ(s.Query(0.99), 1000);
  EXPECT_EQ(s.Query(0.05), 5);
  EXPECT_EQ(s.Query(0.10), 10);
  EXPECT_EQ(s.Query(0.11), 1000);

  // 3,000 values standing for 10 each: their ranks are those of 30,000 observations.
  Stream w = NewTargeted({0.99});
  w.SetEpsilon(0.001);
  const std::vector<double> values = makeValues(Shape::kUniform, 3000, 7);
  for (double v : values) {
    w.Insert(v, 10);
  }
  ASSERT_FALSE(w.summary().empty());
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double got = w.Query(0.99);
  const auto rank =
      static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), got) - sorted.begin()) /
      3000.0;
  EXPECT_GE(rank, 0.985);
  EXPECT_LE(rank, 0.995);
}

// NaN among the values must not break the sort; the other values still answer.
TEST(StreamTest, NaNValuesSortLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Stream s = NewTargeted({0.99});
  for (double v : {3.0, nan, 1.0, nan, 2.0}) {
    s.Insert(v);
  }
  EXPECT_EQ(s.Query(0), 1);
  EXPECT_EQ(s.Query(0.5), 2);
  Stream big = NewTargeted({0.99});
  for (int i = 0; i < 2000; i++) {
    big.Insert(i % 10 == 0 ? nan : static_cast<double>(i));
  }
  EXPECT_FALSE(big.summary().empty());
  (void)big.Query(0.99);
}

}  // namespace
}  // namespace bm::perks::quantile
