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
    rare().targets.assign(targets.begin(), targets.end());
  }
}

Stream::Stream(const Stream& o)
    : values_(o.values_),
      sorted_(o.sorted_),
      weighted_(o.weighted_),
      wide_(o.wide_),
      one_target_(o.one_target_),
      target_(o.target_),
      epsilon_(o.epsilon_),
      rare_(o.rare_ ? std::make_unique<Rare>(*o.rare_) : nullptr) {}

Stream& Stream::operator=(const Stream& o) {
  if (this != &o) {
    Stream copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Stream::Rare& Stream::rare() {
  if (!rare_) {
    rare_ = std::make_unique<Rare>();
  }
  return *rare_;
}

const Samples& Stream::summary() const {
  static const Samples* none = new Samples();
  return rare_ ? rare_->summary : *none;
}

Stream NewTargeted(std::span<const double> targets) { return Stream(targets); }

double Stream::invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  const double n = rare_ ? rare_->n : 0;
  const std::span<const double> targets =
      one_target_ ? std::span<const double>(&target_, 1)
                  : (rare_ ? std::span<const double>(rare_->targets) : std::span<const double>());
  for (double q : targets) {
    double f = r >= q * n ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n - r) / (1 - q);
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
  if (!wide_ && !fitsNarrow(v)) {
    Rare& rr = rare();
    rr.wide.assign(values_.begin(), values_.end());
    values_.clear();
    wide_ = true;
  }
  if (width != 1 && !weighted_) {
    rare().widths.assign(bufferLen(), 1);
    weighted_ = true;
  }
  if (wide_) {
    rare_->wide.push_back(v);
  } else {
    // Most families see a few values a second; the buffer never needs more than kBufferCap.
    if (values_.size() == values_.capacity()) {
      values_.reserve(std::min(std::max<size_t>(6, 2 * values_.capacity()), kBufferCap));
    }
    values_.push_back(static_cast<uint32_t>(v));
  }
  if (weighted_) {
    rare_->widths.push_back(width);
  }
  sorted_ = false;
  if (bufferLen() == kBufferCap) {
    flush();
    compress();
  }
}

double Stream::Query(double q) {
  if (!rare_ || rare_->summary.empty()) {
    const size_t len = bufferLen();
    if (len == 0) {
      return 0;
    }
    if (weighted_) {
      return weightedBuffer(q);
    }
    // The exact answer from the raw values: the integer part of len * q, less one when above 0.
    // Out-of-range q (or NaN) is held to the ends instead of indexing outside the buffer.
    double kf = static_cast<double>(len) * q;
    size_t k = 0;
    if (kf >= static_cast<double>(len)) {
      k = len - 1;
    } else if (kf >= 1) {
      k = static_cast<size_t>(kf) - 1;
    }
    if (!sorted_) {
      // One answer needs only the k-th value in place, not the whole order.
      const auto kth = static_cast<std::ptrdiff_t>(k);
      if (wide_) {
        std::vector<double>& b = rare_->wide;
        std::nth_element(b.begin(), b.begin() + kth, b.end(), valueLess);
      } else {
        std::nth_element(values_.begin(), values_.begin() + kth, values_.end());
      }
    }
    return bufferValue(k);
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
  if (!weighted_) {
    if (!sorted_) {
      if (wide_) {
        std::sort(rare_->wide.begin(), rare_->wide.end(), valueLess);
      } else {
        std::sort(values_.begin(), values_.end());
      }
      sorted_ = true;
    }
    for (size_t i = 0, len = bufferLen(); i < len; i++) {
      out.push_back(Sample{bufferValue(i), 1, 0});
    }
    return;
  }
  for (size_t i = 0, len = bufferLen(); i < len; i++) {
    out.push_back(Sample{bufferValue(i), rare_->widths[i], 0});
  }
  sortByValue(out);
}

void Stream::Reset() {
  values_.clear();
  sorted_ = true;
  weighted_ = false;
  wide_ = false;
  if (rare_) {  // kept, with its room
    rare_->summary.clear();
    rare_->widths.clear();
    rare_->wide.clear();
    rare_->n = 0;
  }
}

void Stream::flush() {
  Samples& buffered = bufferScratch();
  bufferSamples(buffered);
  merge(buffered);
  values_.clear();
  if (wide_) {
    rare_->wide.clear();
    wide_ = false;
  }
  if (weighted_) {
    rare_->widths.clear();
    weighted_ = false;
  }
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
  Rare& rr = rare();
  merged.clear();
  double r = 0;
  size_t i = 0;
  size_t len = rr.summary.size();
  for (const Sample& x : samples) {
    while (i < len && rr.summary[i].Value <= x.Value) {
      r += rr.summary[i].Width;
      merged.push_back(rr.summary[i]);
      i++;
    }
    double delta = 0;
    if (i < len) {
      const Sample& next = rr.summary[i];
      delta = std::min(std::floor(invariant(r)) - 1, next.Width + next.Delta - 1);
    }
    merged.push_back(Sample{x.Value, x.Width, delta});
    rr.n += x.Width;
  }
  merged.insert(merged.end(), rr.summary.begin() + static_cast<std::ptrdiff_t>(i),
                rr.summary.end());
  std::swap(rr.summary, merged);
}

// From the top down, each group is folded into the group above it while their widths and the
// upper group's Delta stay within the invariant at the running rank. Survivors are packed toward
// the end in place, then moved to the front: one pass, no allocation.
void Stream::compress() {
  Rare& rr = rare();
  size_t len = rr.summary.size();
  if (len < 2) {
    return;
  }
  Sample x = rr.summary[len - 1];
  size_t w = len - 1;  // where x goes; always above the groups still to be read
  double r = rr.n - 1 - x.Width;
  for (size_t i = len - 1; i-- > 0;) {
    const Sample c = rr.summary[i];
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
    } else {
      rr.summary[w] = x;
      w--;
      x = c;
    }
    r -= c.Width;
  }
  rr.summary[w] = x;
  rr.summary.erase(rr.summary.begin(), rr.summary.begin() + static_cast<std::ptrdiff_t>(w));
}

double Stream::querySummary(double q) const {
  const Rare& rr = *rare_;
  double t = std::ceil(q * rr.n);
  t += std::ceil(invariant(t) / 2);
  const Sample* p = &rr.summary[0];
  double r = 0;
  for (size_t i = 1; i < rr.summary.size(); i++) {
    const Sample& c = rr.summary[i];
    if (r + c.Width + c.Delta > t) {
      return p->Value;
    }
    r += p->Width;
    p = &c;
  }
  return p->Value;
}

}  // namespace bm::perks::quantile
