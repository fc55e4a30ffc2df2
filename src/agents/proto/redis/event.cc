#include "agents/proto/redis/event.h"

#include <cstdint>

#include "core/base/invariant.h"

namespace bm::proto::redis {

std::atomic<bool> KeepQueryText{false};

namespace {
constexpr std::string_view kSamplingDisabled = "sampling-disabled";
}  // namespace

query::Ref<QueryEvent> QueryEvent::make(const Fields& f) {
  const size_t tail = query::packedSize<3>({f.origin, f.digest, f.text});
  return query::makeRefWithTail<QueryEvent>(tail, f);
}

QueryEvent::QueryEvent(std::span<char> tail, const Fields& f)
    : origin_len_(static_cast<uint16_t>(f.origin.size())),
      verb_len_(static_cast<uint8_t>(f.verb.size())),
      text_kept_(f.text_kept),
      query_(f.query),
      timestamp_(f.timestamp),
      verb_(f.verb.data()),
      digest_len_(static_cast<uint32_t>(f.digest.size())),
      text_len_(static_cast<uint32_t>(f.text.size())) {
  // Origins are addresses with a port and verbs come from the command table; the decoder's
  // stream-length limit bounds the digest and the text.
  BM_INVARIANT(f.origin.size() <= UINT16_MAX && f.verb.size() <= UINT8_MAX &&
                   f.digest.size() <= UINT32_MAX && f.text.size() <= UINT32_MAX,
               "query event text too long for its record");
  (void)query::packTexts<3>(tail, {f.origin.substr(0, origin_len_), f.digest, f.text});
}

void QueryEvent::Facts(query::QueryEventFacts& f) const {
  // The facts a Redis record does not carry keep their defaults, which are QueryEventDefaults'
  // answers.
  f = query::QueryEventFacts{.query_id = query_,
                             .duration = duration_,
                             .text_empty = text_len_ == 0,
                             .action = "query",
                             .origin = Origin(),
                             .verb = Verb(),
                             .digest = Digest()};
}

std::string_view QueryEvent::TextEmptyReason() const {
  return text_kept_ ? std::string_view() : kSamplingDisabled;
}

static_assert(sizeof(QueryEvent) == 64, "a record's fixed part fills one cache line");

}  // namespace bm::proto::redis
