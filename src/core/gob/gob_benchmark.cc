// The record stream's costs: encoding samples into a connection's reused buffer (after the first
// record, which also writes the definitions) and decoding server variables from a buffered stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/gob/gob_testdata.h"
#include "core/gob/records.h"
#include "testing/alloc_counter.h"

namespace {

using bm::common::MetricAgentData;
using bm::common::QuerySample;

void BM_EncodeQuerySample(benchmark::State& state) {
  QuerySample s = bm::gob::testdata::firstSample();
  s.Text.assign(200, 'q');  // a 200-byte text
  bm::gob::QuerySampleEncoder enc;
  benchmark::DoNotOptimize(enc.encode(s).size());
  long allocs = bm::testkit::allocationCount();
  for (auto _ : state) {
    ++s.Query;
    benchmark::DoNotOptimize(enc.encode(s).data());
  }
  state.counters["allocs/record"] =
      benchmark::Counter(static_cast<double>(bm::testkit::allocationCount() - allocs),
                         benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeQuerySample);

// The definitions and one value once, then the value over and over, as a peer that keeps sending.
class RepeatSource final : public bm::gob::ByteSource {
 public:
  RepeatSource(std::string head, std::string value) : head_(std::move(head)), value_(value) {}
  bm::Result<size_t> read(uint8_t* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      const std::string& from = in_head_ ? head_ : value_;
      size_t take = std::min(n - done, from.size() - pos_);
      std::memcpy(buf + done, from.data() + pos_, take);
      done += take;
      pos_ += take;
      if (pos_ == from.size()) {
        pos_ = 0;
        in_head_ = false;
      }
    }
    return done;
  }

 private:
  std::string head_;
  std::string value_;
  bool in_head_ = true;
  size_t pos_ = 0;
};

void BM_DecodeMetricAgentData(benchmark::State& state) {
  bm::gob::MetricAgentDataEncoder enc;
  MetricAgentData d{1, "maxclients", "10000"};
  auto first = enc.encode(d);
  std::string head(reinterpret_cast<const char*>(first.data()), first.size());
  auto next = enc.encode(d);
  std::string value(reinterpret_cast<const char*>(next.data()), next.size());
  RepeatSource src(head, value);
  bm::gob::MetricAgentDataDecoder dec(src);
  MetricAgentData out;
  for (auto _ : state) {
    if (!dec.decode(out)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out.Type);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMetricAgentData);

}  // namespace
