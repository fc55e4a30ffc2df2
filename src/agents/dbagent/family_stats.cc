#include "agents/dbagent/family_stats.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace bm::dbagent {

using telemetry::Specimen;

uint64_t& SubsamplingScale() {
  static uint64_t* scale = new uint64_t(1);
  return *scale;
}

std::string& DatabaseKind() {
  static std::string* kind = new std::string();
  return *kind;
}

perks::quantile::Stream newFamilyQuantiles() {
  perks::quantile::Stream s = perks::quantile::NewTargeted({0.99});
  s.SetEpsilon(0.001);
  return s;
}

void familyStats::add(const proto::query::QueryEventFacts& e, bool timed, bool explain) {
  if (timed) {
    ++Count;
    // Wrapping sums, as Go's: added as unsigned, so an overflow is defined.
    Duration = static_cast<int64_t>(static_cast<uint64_t>(Duration) +
                                    static_cast<uint64_t>(e.duration.count()));
    LockTime = static_cast<int64_t>(static_cast<uint64_t>(LockTime) +
                                    static_cast<uint64_t>(e.lock_time.count()));
  }
  AffectedRows += e.affected_rows;
  ExaminedRows += e.examined_rows;
  SentRows += e.sent_rows;
  if (!explain) {
    Warnings += e.warnings;
    SlowFlag += e.slow ? 1 : 0;
    NoGoodIndexFlag += e.bad_index ? 1 : 0;
    NoIndexFlag += e.no_index ? 1 : 0;
    if (!e.error.empty()) {
      std::string code = telemetry::ScrubMetricNameComponent(e.error);
      if (!code.empty()) {
        ++TotalErrors;
        auto it = std::find_if(Errors.begin(), Errors.end(),
                               [&](const errorStat& s) { return s.code == code; });
        if (it != Errors.end()) {
          ++it->count;
        } else {
          Errors.push_back(errorStat{std::move(code), 1});
        }
      }
    }
  }
  if (timed) {
    if (const uint32_t width = Picks.take()) {
      Quantiles.Insert(static_cast<double>(e.duration.count()), width);
    }
  }
}

void familyStats::reset() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  SentRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
  Picks.reset();
}

namespace {

void put(telemetry::Sample& sample, std::string_view name, std::string_view a, std::string_view b,
         std::string_view c, double value) {
  std::string n;
  n.reserve(name.size() + a.size() + b.size() + c.size());
  n.append(name).append(a).append(b).append(c);
  sample.Points.set(Specimen{std::move(n), value, 'c'});
}

void put(telemetry::Sample& sample, std::string_view name, std::string_view suffix, double value) {
  put(sample, name, suffix, {}, {}, value);
}

// The product with the scale as Go takes it for a signed total: in 64 bits, wrapping.
int64_t scaledSigned(int64_t v, uint64_t s) {
  return static_cast<int64_t>(static_cast<uint64_t>(v) * s);
}

}  // namespace

void addSpecimens(std::string_view name, bool kinds, familyStats& f, telemetry::Sample& sample) {
  const uint64_t s = SubsamplingScale();
  const std::string& kind = DatabaseKind();
  if (kind.empty()) {
    kinds = false;
  }
  if (f.Count != 0) {
    put(sample, name, ".tput", static_cast<double>(f.Count * s));
    if (f.LockTime != 0) {
      put(sample, name, ".lock_time_us", static_cast<double>(scaledSigned(f.LockTime, s) / 1000));
    }
    put(sample, name, ".time_us", static_cast<double>(scaledSigned(f.Duration, s) / 1000));
    const double q = f.Quantiles.Query(0.99);
    if (q != 0) {
      put(sample, name, ".p99_latency_us", q / 1000);
    }
  }
  const std::pair<uint64_t, std::string_view> fields[] = {
      {f.Warnings, ".warnings.tput"},
      {f.AffectedRows, ".affected_rows.tput"},
      {f.ExaminedRows, ".rows_examined.tput"},
      {f.SentRows, ".rows_sent.tput"},
      {f.NoIndexFlag, ".no_index.tput"},
      {f.NoGoodIndexFlag, ".no_good_index.tput"},
      {f.SlowFlag, ".slow.tput"},
  };
  for (const auto& [v, suffix] : fields) {
    if (v != 0) {
      put(sample, name, suffix, static_cast<double>(v * s));
    }
  }
  if (f.TotalErrors != 0) {
    const auto v = static_cast<double>(f.TotalErrors * s);
    put(sample, name, ".errors.tput", v);
    if (kinds) {
      put(sample, name, ".errors.", kind, ".tput", v);
    }
  }
  for (const errorStat& e : f.Errors) {
    const auto v = static_cast<double>(static_cast<uint32_t>(e.count * static_cast<uint32_t>(s)));
    put(sample, name, ".errors.", e.code, ".tput", v);
    if (kinds) {
      std::string mid;
      mid.reserve(kind.size() + 1 + e.code.size());
      mid.append(kind).append(".").append(e.code);
      put(sample, name, ".errors.", mid, ".tput", v);
    }
  }
  f.reset();
}

// ---- the histogram ----

void histogram::Inc(double x) {
  if (!(x > 0.000001)) {  // NaN is not counted either
    return;
  }
  // Durations come in runs of alike ones: the band of the last one is tried first.
  if (last_ < bands_.size() && x <= bands_[last_].max &&
      (last_ == 0 || bands_[last_ - 1].max < x)) {
    ++bands_[last_].count;
    return;
  }
  // The first band whose max is at least x is the number of bands below x; the last band's max
  // is +inf, so there always is one.
  size_t i = 0;
  if (bands_.size() <= maxes_.size()) {
    // Two lanes at a time: each compare answers -1 per lane whose max lies below x.
    using V2d = double __attribute__((vector_size(16)));
    using V2l = long long __attribute__((vector_size(16)));
    const V2d xv = {x, x};
    V2l below = {0, 0};
#pragma GCC unroll 8
    for (size_t k = 0; k < maxes_.size(); k += 2) {
      V2d m;
      std::memcpy(&m, &maxes_[k], sizeof(m));
      below += m < xv;
    }
    i = static_cast<size_t>(-(below[0] + below[1]));
  } else {
    while (bands_[i].max < x) {
      ++i;
    }
  }
  ++bands_[i].count;
  last_ = i;
}

void histogram::AddSpecimen(telemetry::Sample& sample) const {
  const auto padded = [&](const std::string& unit) {
    std::string out;
    if (unit.size() < padding_.size()) {
      out.assign(padding_, 0, padding_.size() - unit.size());
    }
    out += unit;
    return out;
  };
  std::string lower = padded(minUnitStr_);
  for (size_t i = 0; i < bands_.size(); ++i) {
    std::string upper = i + 1 == bands_.size() ? bands_[i].unitStr : padded(bands_[i].unitStr);
    sample.Points.set(Specimen{"host.totals.queries.latency.band_" + lower + "_" + upper + ".count",
                               static_cast<double>(bands_[i].count), 'c'});
    lower = std::move(upper);
  }
}

void histogram::Reset() {
  for (band& b : bands_) {
    b.count = 0;
  }
}

histogram newHistogram(size_t width, std::string low, std::string high, std::vector<band> bands) {
  histogram h;
  for (const band& b : bands) {
    width = std::max(width, b.unitStr.size());
  }
  h.padding_.assign(width, '0');
  h.minUnitStr_ = std::move(low);
  h.maxUnitStr_ = std::move(high);
  h.bands_ = std::move(bands);
  h.bands_.push_back(band{0, std::numeric_limits<double>::infinity(), h.maxUnitStr_});
  h.maxes_.fill(std::numeric_limits<double>::infinity());
  for (size_t i = 0; i < h.bands_.size() && i < h.maxes_.size(); ++i) {
    h.maxes_[i] = h.bands_[i].max;
  }
  return h;
}

std::vector<band> latencyBands() {
  return {
      {0, 0.0001, "100us"},  {0, 0.0005, "500us"},  {0, 0.001, "1000us"},  {0, 0.005, "5000us"},
      {0, 0.01, "10000us"},  {0, 0.02, "20000us"},  {0, 0.04, "40000us"},  {0, 0.08, "80000us"},
      {0, 0.16, "160000us"}, {0, 0.32, "320000us"}, {0, 0.64, "640000us"}, {0, 1.0, "1000000us"},
  };
}

histogram newLatencyHistogram() { return newHistogram(9, "0us", "inf", latencyBands()); }

}  // namespace bm::dbagent
