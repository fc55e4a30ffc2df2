// Metric families of the query analytics: the per-family totals of one flush interval, the rule
// that adds one query event to a family, the writing of a family's points into a Sample, and the
// host-wide latency histogram with its named bands.
//
// Everything here belongs to the metrics task and is used on that task alone (no locks). The two
// process-wide values are written once on the main flow before any task starts and only read
// afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/base/time.h"
#include "core/telemetry/telemetry.h"
#include "perks/quantile/stream.h"

namespace bm::dbagent {

// The subsampling scale that multiplies the family counts and times (1 unless the start-up sets
// it from the capture subsampling). Never destroyed.
uint64_t& SubsamplingScale();
// The database word of the error metrics: "redis" once the entry point sets it, empty before.
// Never destroyed.
std::string& DatabaseKind();

struct errorStat {
  std::string code;  // scrubbed
  uint32_t count = 0;
};

// Chooses which of a family's timed events enter its quantile stream: by count, never by time, so
// that the values taken are an even share of the family's events however they are paced (the
// first event after an idle gap is often a slow one; the answers queued behind a stall come all at
// once). Each interval takes its first kBurst events, then every `stride`-th, the stride set at
// each reset from the count of the interval just ended so that about kPerInterval more are taken;
// a surge that takes those before its interval ends doubles the stride with each further kBurst
// taken, so a stream sees a few thousand inserts an interval however many events come. Each value
// taken enters the stream weighted by the events it stands for (itself and those up to the next
// one taken), so the densely taken start of an interval weighs no more than its share, and a
// quiet interval after a busy one still takes its events one by one.
class QuantilePicks {
 public:
  static constexpr uint32_t kPerInterval = 3000;
  static constexpr uint32_t kBurst = 500;

  // Counts one timed event; when it is taken, the number of events it stands for, else 0.
  uint32_t take() {
    if (seen_ != UINT32_MAX) {
      ++seen_;
    }
    if (--countdown_ != 0) {
      return 0;
    }
    countdown_ = stride_;
    if (--left_ == 0) {
      if (next_stride_ != 0) {
        stride_ = std::exchange(next_stride_, 0);
        left_ = kPerInterval;
      } else {
        left_ = kBurst;
        if (stride_ < (1U << 30)) {
          stride_ *= 2;
        }
      }
      countdown_ = stride_;
    }
    return countdown_;
  }
  // Starts the next interval, its stride from the count of this one.
  void reset() {
    next_stride_ = seen_ <= kPerInterval ? 1 : (seen_ - 1) / kPerInterval + 1;
    stride_ = 1;
    countdown_ = 1;
    seen_ = 0;
    left_ = kBurst;
  }

 private:
  uint32_t seen_ = 0;         // timed events this interval
  uint32_t countdown_ = 1;    // events until the next one taken
  uint32_t stride_ = 1;       // take every stride-th
  uint32_t left_ = kBurst;    // taken until the stride changes
  uint32_t next_stride_ = 1;  // the stride after the first kBurst; 0 once it is in use
};

// The quantile stream of a family: targeted at 0.99, with the error bound 0.001. At 0.01 a stream
// that holds 500 values or more answers about its maximum for the 99th percentile, since the
// query's allowance (about epsilon * n ranks) reaches past the top one percent.
perks::quantile::Stream newFamilyQuantiles();

// The fields an event of Redis touches come first, so that they share a cache line or two.
struct familyStats {
  uint64_t Count = 0;    // timed events
  int64_t Duration = 0;  // ns
  QuantilePicks Picks;   // which timed events enter Quantiles
  perks::quantile::Stream Quantiles = newFamilyQuantiles();
  int64_t LockTime = 0;  // ns
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;        // nothing adds to it
  std::vector<errorStat> Errors;  // in order of first appearance

  // Adds one event from its facts, read once per event by the caller, which adds each event to
  // several families. `timed` and `explain` (an explain sample adds no warnings, flags or errors)
  // are the caller's decisions; which timed events enter Quantiles is the family's (Picks).
  void add(const proto::query::QueryEventFacts& e, bool timed, bool explain);
  // The same as add for a plain event (see isPlain), with only the sums it changes.
  void addPlain(const proto::query::QueryEventFacts& e, bool timed) {
    if (timed) {
      ++Count;
      Duration = static_cast<int64_t>(static_cast<uint64_t>(Duration) +
                                      static_cast<uint64_t>(e.duration.count()));
      if (const uint32_t width = Picks.take()) {
        Quantiles.Insert(static_cast<double>(e.duration.count()), width);
      }
    }
  }
  // An event with nothing to add but its duration: no lock time, rows, warnings, flags or error,
  // as every Redis command.
  static bool isPlain(const proto::query::QueryEventFacts& e) {
    return e.lock_time.count() == 0 && (e.affected_rows | e.examined_rows | e.sent_rows) == 0 &&
           e.warnings == 0 && !e.slow && !e.bad_index && !e.no_index && e.error.empty();
  }
  void add(const proto::query::QueryEvent& e, bool timed, bool explain) {
    proto::query::QueryEventFacts facts;
    e.Facts(facts);
    add(facts, timed, explain);
  }
  // Zeroes the counters, empties Errors (keeping its room) and resets Quantiles; the next
  // interval's picks follow from this one's count.
  void reset();
};

// Writes the family's points (type 'c', each name = `name` + a suffix) into `sample`, then
// resets the family. `kinds` adds the error points under the database kind too (ignored while
// DatabaseKind is empty). Allocates one name per point.
void addSpecimens(std::string_view name, bool kinds, familyStats& f, telemetry::Sample& sample);

struct band {
  uint64_t count = 0;
  double max = 0;  // seconds, inclusive
  std::string unitStr;
};

class histogram {
 public:
  // Counts a duration in seconds in the first band whose max is at least x; x of one microsecond
  // or less is not counted.
  void Inc(double x);
  // One point per band, "host.totals.queries.latency.band_<lower>_<upper>.count", not scaled.
  void AddSpecimen(telemetry::Sample& sample) const;
  void Reset();

  const std::vector<band>& bands() const { return bands_; }

 private:
  friend histogram newHistogram(size_t width, std::string low, std::string high,
                                std::vector<band> bands);
  std::string minUnitStr_;
  std::string maxUnitStr_;
  std::string padding_;  // '0' characters, as many as the name width
  std::vector<band> bands_;
  // The bands' max, padded with +inf to a fixed 16 so that the search is a branch-free, unrolled
  // count; used when there are at most 16 bands.
  std::array<double, 16> maxes_{};
  size_t last_ = 0;  // the band of the last counted duration
};

// The name width is the largest of `width` and the bands' unitStr lengths; a last band (+inf,
// `high`) is appended.
histogram newHistogram(size_t width, std::string low, std::string high, std::vector<band> bands);

// The metrics task's twelve bands, from 100us to 1000000us.
std::vector<band> latencyBands();
// newHistogram(9, "0us", "inf", latencyBands()).
histogram newLatencyHistogram();

}  // namespace bm::dbagent
