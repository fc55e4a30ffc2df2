#include "perks/quantile/stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace bm::perks::quantile {

void sortByValue(Samples& samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
    return a.Value < b.Value || (std::isnan(b.Value) && !std::isnan(a.Value));
  });
}

// The buffer grows on demand (and keeps its room across flushes and Reset): a family that sees a
// few events a minute holds a few values, not room for 500.
// One target is kept in place (every family's stream has one); more go to a list of their own.
Stream::Stream(std::span<const double> targets) {
  if (targets.size() == 1) {
    target_ = targets[0];
    one_target_ = true;
  } else {
    more_targets_.assign(targets.begin(), targets.end());
  }
}

Stream NewTargeted(std::span<const double> targets) { return Stream(targets); }

double Stream::invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  const std::span<const double> targets =
      one_target_ ? std::span<const double>(&target_, 1) : std::span<const double>(more_targets_);
  for (double q : targets) {
    double f = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    m = std::min(m, f);
  }
  return m;
}

namespace {

bool valueLess(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Scratch of the thread's streams, kept for its room: the buffer as samples (for a flush or a
// weighted answer), and the merged summary, whose storage the stream then swaps for its own. A
// stream holds no room of its own for either.
Samples& bufferScratch() {
  thread_local Samples s;
  return s;
}
Samples& mergeScratch() {
  thread_local Samples s;
  return s;
}

}  // namespace

void Stream::insertSlow(double v, double width) {
  if (values_.capacity() == 0) {
    values_.reserve(4);  // most families see a few values a second
  }
  if (width != 1 && widths_.empty()) {
    widths_.assign(values_.size(), 1);
  }
  values_.push_back(v);
  if (!widths_.empty()) {
    widths_.push_back(width);
  }
  sorted_ = false;
  if (values_.size() == kBufferCap) {
    flush();
    compress();
  }
}

double Stream::Query(double q) {
  if (summary_.empty()) {
    if (values_.empty()) {
      return 0;
    }
    if (!widths_.empty()) {
      return weightedBuffer(q);
    }
    // The exact answer from the raw values: the integer part of len * q, less one when above 0.
    // Out-of-range q (or NaN) is held to the ends instead of indexing outside the buffer.
    size_t len = values_.size();
    double kf = static_cast<double>(len) * q;
    size_t k = 0;
    if (kf >= static_cast<double>(len)) {
      k = len - 1;
    } else if (kf >= 1) {
      k = static_cast<size_t>(kf) - 1;
    }
    if (sorted_) {
      return values_[k];
    }
    // One answer needs only the k-th value in place, not the whole order.
    std::nth_element(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(k),
                     values_.end(), valueLess);
    return values_[k];
  }
  flush();
  return querySummary(q);
}

// The same rule over weighted values: the value at the observation whose position is the integer
// part of total * q (at least the first, at most the last), in ascending order.
double Stream::weightedBuffer(double q) {
  Samples& buffered = bufferScratch();
  bufferSamples(buffered);
  double total = 0;
  for (const Sample& s : buffered) {
    total += s.Width;
  }
  double t = std::floor(total * q);
  if (!(t >= 1)) {
    t = 1;
  }
  double cum = 0;
  for (const Sample& s : buffered) {
    cum += s.Width;
    if (cum >= t) {
      return s.Value;
    }
  }
  return buffered.back().Value;
}

// The buffer as samples, ascending.
void Stream::bufferSamples(Samples& out) {
  out.clear();
  if (widths_.empty()) {
    if (!sorted_) {
      std::sort(values_.begin(), values_.end(), valueLess);
      sorted_ = true;
    }
    for (double v : values_) {
      out.push_back(Sample{v, 1, 0});
    }
    return;
  }
  for (size_t i = 0; i < values_.size(); i++) {
    out.push_back(Sample{values_[i], widths_[i], 0});
  }
  sortByValue(out);
}

void Stream::Reset() {
  summary_.clear();
  values_.clear();
  widths_.clear();
  sorted_ = true;
  n_ = 0;
}

void Stream::flush() {
  Samples& buffered = bufferScratch();
  bufferSamples(buffered);
  merge(buffered);
  values_.clear();
  widths_.clear();
  sorted_ = true;
}

// One pass over both ascending lists. A value goes after every group whose Value is not above it;
// with groups still after it, its Delta is floor(invariant(r)) - 1 at the rank r of the groups
// before it from the old summary (values merged in this pass do not count), else 0.
//
// That Delta is capped at Width + Delta - 1 of the group the value lands before: its rank cannot
// be more uncertain than that group's. Without the cap, values merged below the target get the
// loose allowance of low ranks (about 2n), and a query that merges a part-filled buffer answers
// the smallest buffered value instead of the 99th percentile.
void Stream::merge(const Samples& samples) {
  Samples& merged = mergeScratch();
  merged.clear();
  double r = 0;
  size_t i = 0;
  size_t len = summary_.size();
  for (const Sample& x : samples) {
    while (i < len && summary_[i].Value <= x.Value) {
      r += summary_[i].Width;
      merged.push_back(summary_[i]);
      i++;
    }
    double delta = 0;
    if (i < len) {
      const Sample& next = summary_[i];
      delta = std::min(std::floor(invariant(r)) - 1, next.Width + next.Delta - 1);
    }
    merged.push_back(Sample{x.Value, x.Width, delta});
    n_ += x.Width;
  }
  merged.insert(merged.end(), summary_.begin() + static_cast<std::ptrdiff_t>(i), summary_.end());
  std::swap(summary_, merged);
}

// From the top down, each group is folded into the group above it while their widths and the
// upper group's Delta stay within the invariant at the running rank. Survivors are packed toward
// the end in place, then moved to the front: one pass, no allocation.
void Stream::compress() {
  size_t len = summary_.size();
  if (len < 2) {
    return;
  }
  Sample x = summary_[len - 1];
  size_t w = len - 1;  // where x goes; always above the groups still to be read
  double r = n_ - 1 - x.Width;
  for (size_t i = len - 1; i-- > 0;) {
    const Sample c = summary_[i];
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
    } else {
      summary_[w] = x;
      w--;
      x = c;
    }
    r -= c.Width;
  }
  summary_[w] = x;
  summary_.erase(summary_.begin(), summary_.begin() + static_cast<std::ptrdiff_t>(w));
}

double Stream::querySummary(double q) const {
  double t = std::ceil(q * n_);
  t += std::ceil(invariant(t) / 2);
  const Sample* p = &summary_[0];
  double r = 0;
  for (size_t i = 1; i < summary_.size(); i++) {
    const Sample& c = summary_[i];
    if (r + c.Width + c.Delta > t) {
      return p->Value;
    }
    r += p->Width;
    p = &c;
  }
  return p->Value;
}

}  // namespace bm::perks::quantile
