// The records exchanged with the metrics agent as gob streams: `QuerySample` (with `RuleResult` and
// `ExplainError` nested in it) and `MetricAgentData`, described once each, both ways. This agent
// writes samples and reads server variables; the other two directions serve the listening side's
// tests, the round trips and the fuzz target.
//
// The definitions written before a stream's first sample are the ones Go writes for these types
// declared in package main: 65 QuerySample, 67 "[]main.RuleResult", 66 RuleResult, 68
// ExplainError, 69 "map[string][]uint8", each as its own message. MetricAgentData is 65 on a
// stream of its own.
#pragma once

#include <cstdint>
#include <span>

#include "agents/common/metric_agent_data.h"
#include "agents/common/query_sample.h"
#include "core/gob/gob.h"

namespace bm::gob {

// A record's table, the framed definitions a fresh stream sends before its first value, and the
// record's own type id.
struct RecordCodec {
  const RecordSpec& spec;
  std::span<const uint8_t> definitions;
  int32_t id;
};

const RecordCodec& querySampleCodec();
const RecordCodec& metricAgentDataCodec();

template <class R>
const RecordCodec& codecFor();
template <>
inline const RecordCodec& codecFor<common::QuerySample>() {
  return querySampleCodec();
}
template <>
inline const RecordCodec& codecFor<common::MetricAgentData>() {
  return metricAgentDataCodec();
}

// One stream of records of type R written: make one per connection.
template <class R>
class RecordEncoder {
 public:
  RecordEncoder() : enc_(codecFor<R>().spec, codecFor<R>().definitions, codecFor<R>().id) {}
  // The bytes to write for `record`, valid until the next call.
  std::span<const uint8_t> encode(const R& record) { return enc_.encode(&record); }

 private:
  Encoder enc_;
};

// One stream of records of type R read: make one per connection.
template <class R>
class RecordDecoder {
 public:
  explicit RecordDecoder(ByteSource& source) : dec_(codecFor<R>().spec, source) {}
  Status decode(R& record) { return dec_.decode(&record); }

 private:
  Decoder dec_;
};

using QuerySampleEncoder = RecordEncoder<common::QuerySample>;
using QuerySampleDecoder = RecordDecoder<common::QuerySample>;
using MetricAgentDataEncoder = RecordEncoder<common::MetricAgentData>;
using MetricAgentDataDecoder = RecordDecoder<common::MetricAgentData>;

}  // namespace bm::gob
