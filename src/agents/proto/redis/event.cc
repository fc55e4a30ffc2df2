#include "agents/proto/redis/event.h"

namespace bm::proto::redis {

std::atomic<bool> KeepQueryText{false};

namespace {
constexpr std::string_view kSamplingDisabled = "sampling-disabled";
}  // namespace

query::Ref<QueryEvent> QueryEvent::make(const Fields& f) {
  const size_t tail = query::packedSize<3>({f.origin, f.text, f.digest});
  return query::makeRefWithTail<QueryEvent>(tail, f);
}

QueryEvent::QueryEvent(std::span<char> tail, const Fields& f)
    : query_(f.query),
      verb_(f.verb),
      timestamp_(f.timestamp),
      text_empty_reason_(f.text_kept ? std::string_view() : kSamplingDisabled) {
  const auto v = query::packTexts<3>(tail, {f.origin, f.text, f.digest});
  origin_ = v[0];
  text_ = v[1];
  digest_ = v[2];
}

}  // namespace bm::proto::redis
