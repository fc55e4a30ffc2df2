// The Redis query event record and the process-wide switch for its text. A record is made by the
// decoder when it decodes a command, gets its duration when an answer ends the command, and is
// read-only from the moment it is sent on the query event queue (any thread may then read it).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "agents/proto/query/query_event.h"
#include "agents/proto/query/ref.h"
#include "core/base/chan.h"
#include "core/base/time.h"

namespace bm::proto::redis {

using query::QueryEventPtr;

// Process-wide: whether events keep the command text. Set once by the entry point before capture
// starts; off, every event's text is empty with the reason "sampling-disabled".
extern std::atomic<bool> KeepQueryText;

// The queue finished events go to (the process's query event queue).
using EventQueue = bm::Chan<QueryEventPtr>;

// The Redis query event record. Filled completely when the command is decoded, except its
// duration, which the decoder sets just before it sends the record; unchanged from then on. Its
// texts live in the same allocation as the record; the verb is a view of the command table.
class QueryEvent final : public query::QueryEventDefaults {
 public:
  struct Fields {
    uint64_t query = 0;
    std::string_view origin;
    std::string_view verb;  // static storage (the command table)
    std::string_view text;
    // When set, the text is instead the command and its arguments joined by single spaces, with
    // Unicode white space trimmed from both ends: written straight into the record.
    bool join_text = false;
    std::string_view command;
    std::span<const std::string_view> args;
    std::string_view digest;
    bm::Time timestamp;
    bool text_kept = true;
  };

  // One allocation holding the record and copies of its origin, text and digest.
  static query::Ref<QueryEvent> make(const Fields& f);

  QueryEvent(std::span<char> tail, const Fields& f);

  // The facts a Redis record carries; the others keep QueryEventDefaults' answers.
  std::string_view Digest() const override { return {tail() + origin_len_, digest_len_}; }
  bool DigestIsTruncated() const override { return false; }
  bm::Duration Duration() const override { return duration_; }
  bool IsBlacklisted() const override { return false; }
  std::string_view Origin() const override { return {tail(), origin_len_}; }
  uint64_t QueryID() const override { return query_; }
  std::string_view Text() const override { return {tail() + origin_len_ + digest_len_, text_len_}; }
  std::string_view TextEmptyReason() const override;
  bool TextIsEmpty() const override { return text_len_ == 0; }
  bm::Time Timestamp() const override { return timestamp_; }
  std::string_view Verb() const override { return {verb_, verb_len_}; }
  // From the fields, without a call per accessor; the same answers as the accessors.
  void Facts(query::QueryEventFacts& f) const override;

  // Only before the record is sent.
  void setDuration(bm::Duration d) { duration_ = d; }

 private:
  // The texts follow the record in its allocation: origin, digest, text.
  const char* tail() const { return reinterpret_cast<const char*>(this + 1); }

  // Every reader of a record touches its first cache line, so the facts they all read (the
  // identifier, duration, time and verb) and the texts' lengths share it with the virtual table
  // pointer and the reference count; the texts start on the next line, the origin and digest
  // first. Records are allocated on a cache-line boundary (see ref.h).
  uint16_t origin_len_;
  uint8_t verb_len_;
  bool text_kept_;
  uint64_t query_;
  bm::Duration duration_{0};
  bm::Time timestamp_;
  const char* verb_;  // static storage (the command table)
  uint32_t digest_len_;
  uint32_t text_len_;
};

}  // namespace bm::proto::redis
