#include "core/gob/records.h"

#include <vector>

namespace bm::gob {

namespace {

using common::ExplainError;
using common::MetricAgentData;
using common::QuerySample;
using common::RuleResult;

constexpr int32_t kQuerySampleId = 65;
constexpr int32_t kRuleResultId = 66;
constexpr int32_t kRuleResultListId = 67;
constexpr int32_t kExplainErrorId = 68;
constexpr int32_t kInternalMapId = 69;
constexpr int32_t kMetricAgentDataId = 65;

WireType structType(const RecordSpec& spec, int32_t id) {
  WireType t;
  t.kind = WireKind::kStruct;
  t.name = std::string(spec.name);
  t.id = id;
  for (const FieldSpec& f : spec.fields) {
    t.fields.push_back({std::string(f.name), f.wire_id});
  }
  return t;
}

// Each definition as its own message: the negated id, then the definition.
std::vector<uint8_t> frame(const std::vector<WireType>& types) {
  Buffer out;
  Buffer body;
  for (const WireType& t : types) {
    body.clear();
    body.putInt(-static_cast<int64_t>(t.id));
    putWireType(body, t);
    putMessage(out, body.view());
  }
  return {out.data(), out.data() + out.size()};
}

const RecordSpec& ruleResultSpec() {
  static const RecordSpec spec{
      "RuleResult",
      "main.RuleResult",
      {
          field<&RuleResult::Id, Local::kString>("Id", "string", kStringId),
          field<&RuleResult::Message, Local::kString>("Message", "string", kStringId),
      },
      &resetRecord<RuleResult>};
  return spec;
}

const RecordSpec& explainErrorSpec() {
  static const RecordSpec spec{
      "ExplainError",
      "main.ExplainError",
      {
          field<&ExplainError::Code, Local::kInt64>("Code", "int64", kIntId),
          field<&ExplainError::CodeStr, Local::kString>("CodeStr", "string", kStringId),
          field<&ExplainError::Message, Local::kString>("Message", "string", kStringId),
      },
      &resetRecord<ExplainError>};
  return spec;
}

const RecordSpec& querySampleSpec() {
  static const RecordSpec spec{
      "QuerySample",
      "main.QuerySample",
      {
          field<&QuerySample::Query, Local::kUint64>("Query", "uint64", kUintId),
          field<&QuerySample::Database, Local::kString>("Database", "string", kStringId),
          field<&QuerySample::User, Local::kString>("User", "string", kStringId),
          field<&QuerySample::Origin, Local::kString>("Origin", "string", kStringId),
          field<&QuerySample::ApplicationName, Local::kString>("ApplicationName", "string",
                                                               kStringId),
          field<&QuerySample::Host, Local::kUint64>("Host", "uint64", kUintId),
          field<&QuerySample::Ts, Local::kUint32>("Ts", "main.Ts", kUintId),
          field<&QuerySample::Latency, Local::kFloat64>("Latency", "float64", kFloatId),
          field<&QuerySample::Text, Local::kBytes>("Text", "[]uint8", kBytesId),
          field<&QuerySample::Truncated, Local::kBool>("Truncated", "bool", kBoolId),
          field<&QuerySample::SampleError, Local::kString>("SampleError", "string", kStringId),
          field<&QuerySample::SampleWarnings, Local::kUint32>("SampleWarnings", "uint32", kUintId),
          field<&QuerySample::Plan, Local::kInterfaceText>("Plan", "interface {}", kInterfaceId),
          recordListField<&QuerySample::FailedRules>("FailedRules", "[]main.RuleResult",
                                                     kRuleResultListId, &ruleResultSpec()),
          optionalRecordField<&QuerySample::ExplainError>("ExplainError", "*main.ExplainError",
                                                          kExplainErrorId, &explainErrorSpec()),
          field<&QuerySample::ConnectionId, Local::kString>("ConnectionId", "string", kStringId),
          field<&QuerySample::Internal, Local::kTextBytesMap>("Internal", "map[string][]uint8",
                                                              kInternalMapId),
          field<&QuerySample::TextEmptyReason, Local::kString>("TextEmptyReason", "string",
                                                               kStringId),
      },
      &resetRecord<QuerySample>};
  return spec;
}

const RecordSpec& metricAgentDataSpec() {
  static const RecordSpec spec{
      "MetricAgentData",
      "main.MetricAgentData",
      {
          field<&MetricAgentData::Type, Local::kUint8>("Type", "uint8", kUintId),
          field<&MetricAgentData::Name, Local::kString>("Name", "string", kStringId),
          field<&MetricAgentData::Value, Local::kString>("Value", "string", kStringId),
      },
      &resetRecord<MetricAgentData>};
  return spec;
}

}  // namespace

const RecordCodec& querySampleCodec() {
  static const std::vector<uint8_t> definitions = [] {
    WireType list;
    list.kind = WireKind::kSlice;
    list.name = "[]main.RuleResult";
    list.id = kRuleResultListId;
    list.elem = kRuleResultId;
    WireType internal;
    internal.kind = WireKind::kMap;
    internal.name = "map[string][]uint8";
    internal.id = kInternalMapId;
    internal.key = kStringId;
    internal.elem = kBytesId;
    // Go's order: the outer type before the inner types it refers to.
    return frame({structType(querySampleSpec(), kQuerySampleId), list,
                  structType(ruleResultSpec(), kRuleResultId),
                  structType(explainErrorSpec(), kExplainErrorId), internal});
  }();
  static const RecordCodec codec{querySampleSpec(), definitions, kQuerySampleId};
  return codec;
}

const RecordCodec& metricAgentDataCodec() {
  static const std::vector<uint8_t> definitions =
      frame({structType(metricAgentDataSpec(), kMetricAgentDataId)});
  static const RecordCodec codec{metricAgentDataSpec(), definitions, kMetricAgentDataId};
  return codec;
}

}  // namespace bm::gob
