#include "agents/proto/redis/event.h"

#include <cstdint>
#include <cstring>

#include "core/base/invariant.h"
#include "core/text/ascii.h"

namespace bm::proto::redis {

std::atomic<bool> KeepQueryText{false};

namespace {

constexpr std::string_view kSamplingDisabled = "sampling-disabled";

// The bytes of the command and its arguments joined by single spaces.
size_t joinedSize(std::string_view command, std::span<const std::string_view> args) {
  size_t n = command.size() + 1;
  for (std::string_view a : args) {
    n += a.size() + 1;
  }
  return args.empty() ? n : n - 1;
}

// Writes the joined text at `to` (joinedSize bytes) and answers its length once trimmed; the
// trimmed text then starts at `to`.
size_t writeJoined(char* to, std::string_view command, std::span<const std::string_view> args) {
  char* at = to;
  auto put = [&at](std::string_view w) {
    query::copyText(at, w.data(), w.size());
    at += w.size();
  };
  put(command);
  *at++ = ' ';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      *at++ = ' ';
    }
    put(args[i]);
  }
  const std::string_view whole(to, static_cast<size_t>(at - to));
  const std::string_view t = text::TrimSpace(whole);
  if (t.data() != to && !t.empty()) {
    std::memmove(to, t.data(), t.size());
  }
  return t.size();
}

}  // namespace

query::Ref<QueryEvent> QueryEvent::make(const Fields& f) {
  const size_t text = f.join_text ? joinedSize(f.command, f.args) : f.text.size();
  return query::makeRefWithTail<QueryEvent>(f.origin.size() + f.digest.size() + text, f);
}

QueryEvent::QueryEvent(std::span<char> tail, const Fields& f)
    : origin_len_(static_cast<uint16_t>(f.origin.size())),
      verb_len_(static_cast<uint8_t>(f.verb.size())),
      text_kept_(f.text_kept),
      query_(f.query),
      timestamp_(f.timestamp),
      verb_(f.verb.data()),
      digest_len_(static_cast<uint32_t>(f.digest.size())),
      text_len_(0) {
  // Origins are addresses with a port and verbs come from the command table; the decoder's
  // stream-length limit bounds the digest and the text.
  const size_t text = tail.size() - f.origin.size() - f.digest.size();
  BM_INVARIANT(f.origin.size() <= UINT16_MAX && f.verb.size() <= UINT8_MAX &&
                   f.digest.size() <= UINT32_MAX && text <= UINT32_MAX,
               "query event text too long for its record");
  if (f.join_text) {
    (void)query::packTexts<2>(tail, {f.origin.substr(0, origin_len_), f.digest});
    const size_t n = writeJoined(tail.data() + origin_len_ + f.digest.size(), f.command, f.args);
    text_len_ = static_cast<uint32_t>(n);
  } else {
    (void)query::packTexts<3>(tail, {f.origin.substr(0, origin_len_), f.digest, f.text});
    text_len_ = static_cast<uint32_t>(f.text.size());
  }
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
