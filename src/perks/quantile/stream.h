// A targeted (biased) quantile summary: a short sorted list of sample groups whose allowed rank
// error is tight near the target quantiles and loose elsewhere, fed through a buffer of 500 raw
// values. Each metric family estimates the 99th percentile of its query durations with one.
//
// No lock: a stream belongs to one task, which alone calls it. Insert is an append except every
// 500th, which sorts the buffer, merges it into the summary and compresses it; the storage is kept
// across flushes and Reset, so a warmed-up stream allocates only when its summary grows. The
// scratch of a flush is the calling thread's, shared by its streams.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace bm::perks::quantile {

// One group of the summary, also one buffered value.
struct Sample {
  double Value = 0;  // the largest value the group stands for
  double Width = 0;  // g: the number of observations it stands for (1 for a raw value)
  double Delta = 0;  // the uncertainty of the group's rank
};

// Sorted ascending by Value alone (sortByValue).
using Samples = std::vector<Sample>;

// Sorts by Value, ascending. NaN values sort last, so the order stays a strict weak order whatever
// was inserted.
void sortByValue(Samples& samples);

class Stream {
 public:
  Stream(const Stream& o);
  Stream& operator=(const Stream& o);
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  ~Stream() = default;

  // Replaces the error bound (0.01 at creation).
  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }
  // Buffers one observation; the 500th since the last flush flushes and compresses.
  void Insert(double v) { Insert(v, 1); }
  // Buffers a value that stands for `width` observations (at least 1), as a sampler's pick of
  // every width-th one does; the answers weigh it so.
  void Insert(double v, double width) {
    // The common case, inline: an unweighted whole number below 2^32 (a duration in nanoseconds
    // of under 4.29 s) into a buffer with room.
    const size_t next = values_.size() + 1;
    if (width == 1 && !weighted_ && !wide_ && next < values_.capacity() && next < kBufferCap &&
        fitsNarrow(v)) {
      values_.push_back(static_cast<uint32_t>(v));
      sorted_ = false;
      return;
    }
    insertSlow(v, width);
  }
  // The estimate of quantile q (0 to 1); 0 when nothing was inserted. Until the first flush the
  // answer is exact, from the sorted buffer; afterwards the buffer is merged in (not compressed)
  // and the summary answers. A q outside 0 to 1 answers as the nearest end would.
  double Query(double q);
  // Empties the summary and the buffer.
  void Reset();

  // For diagnostics and tests: the summary (ascending), values waiting in the buffer.
  const Samples& summary() const;
  size_t bufferLen() const { return wide_ ? rare_->wide.size() : values_.size(); }

  static constexpr size_t kBufferCap = 500;

 private:
  friend Stream NewTargeted(std::span<const double> targets);
  explicit Stream(std::span<const double> targets);

  // The allowed error at rank r for the summary as it stands.
  double invariant(double r) const;
  void insertSlow(double v, double width);
  void flush();
  void merge(const Samples& samples);
  void compress();
  double querySummary(double q) const;
  double weightedBuffer(double q);
  void bufferSamples(Samples& out);
  double bufferValue(size_t i) const {
    return wide_ ? rare_->wide[i] : static_cast<double>(values_[i]);
  }
  // Whether v is kept exactly in 32 bits: a whole number from 0 to 2^32 - 1 (not -0).
  static bool fitsNarrow(double v) {
    return v >= 0 && v < 4294967296.0 && static_cast<double>(static_cast<uint32_t>(v)) == v &&
           !std::signbit(v);
  }

  // The parts a stream needs only once it holds weighted values, has merged its buffer or has
  // more than one target: made on first need, so that a family seeing a few events a second
  // holds its values and little else.
  struct Rare {
    std::vector<double> widths;   // of the buffered values, once one of them is not 1
    std::vector<double> wide;     // the buffered values, once one of them is not narrow
    std::vector<double> targets;  // when there is not exactly one
    double n = 0;                 // total width merged so far
    Samples summary;
  };
  Rare& rare();

  // The buffer's raw values, first, as the one part an insert touches: 4 bytes each while every
  // one is a whole number below 2^32 (durations in nanoseconds are), so a family's values of a
  // second take half the memory and half the cache lines; else they are doubles in rare_.
  std::vector<uint32_t> values_;
  bool sorted_ = true;     // the buffer ascending (only while not weighted_)
  bool weighted_ = false;  // the buffer's widths are in rare_
  bool wide_ = false;      // the buffer is rare_->wide, values_ is empty
  bool one_target_ = false;
  double target_ = 0;  // the target, when there is one (one_target_)
  double epsilon_ = 0.01;
  std::unique_ptr<Rare> rare_;
};

// A stream targeted at the given quantiles (each above 0 and at most 1), with epsilon 0.01.
Stream NewTargeted(std::span<const double> targets);
inline Stream NewTargeted(std::initializer_list<double> targets) {
  return NewTargeted(std::span<const double>(targets.begin(), targets.size()));
}

}  // namespace bm::perks::quantile
