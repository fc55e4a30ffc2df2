// QueryEvent: the protocol-independent view of one observed query, which the query analytics
// consume. Each protocol decoder has its own record type that implements it; the Redis record
// answers the accessors for facts it does not have (rows, lock time, database, user) with zeros.
//
// A record is filled completely by its decoder and does not change once it is sent on the query
// event queue; from then on any number of tasks may read it at once without a lock, and it lives
// as long as one of them holds a QueryEventPtr. Views answered by the accessors stay valid as long
// as the record.
//
// Optional interfaces (QueryEventInternal here, others elsewhere) are probed with dynamic_cast.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/ref.h"
#include "core/base/time.h"
#include "core/digest/digest.h"

namespace bm::proto::query {

using Tag = digest::Tag;

// The facts of an event that its per-event readers take (the metrics task, the sample
// selection), read in one call: on a busy server one virtual call per accessor costs more than
// the readers' own work. Views and the span stay valid as long as the record.
struct QueryEventFacts {
  uint64_t query_id = 0;
  bm::Duration duration{0};
  bm::Duration lock_time{0};
  uint64_t affected_rows = 0;
  uint64_t examined_rows = 0;
  uint64_t sent_rows = 0;
  uint32_t warnings = 0;
  bool blacklisted = false;
  bool cursor_op = false;
  bool digest_truncated = false;
  bool slow = false;
  bool bad_index = false;
  bool no_index = false;
  bool text_empty = true;
  std::string_view action{};
  std::string_view database{};
  std::string_view user{};
  std::string_view origin{};
  std::string_view verb{};
  std::string_view digest{};
  std::string_view error{};
  std::span<const Tag> tags{};
};

class QueryEvent : public RefCounted {
 public:
  // In slot order.
  virtual std::string_view Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Database() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual bm::Duration Duration() const = 0;
  virtual std::string_view Error() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual bm::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual std::span<const Tag> Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual bm::Time Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual uint32_t Warnings() const = 0;

  // The accessors' answers in one call. This form asks each accessor; a record type may answer
  // from its fields directly, with the same answers.
  virtual void Facts(QueryEventFacts& f) const {
    f.query_id = QueryID();
    f.duration = Duration();
    f.lock_time = LockTime();
    f.affected_rows = AffectedRows();
    f.examined_rows = ExaminedRows();
    f.sent_rows = SentRows();
    f.warnings = Warnings();
    f.blacklisted = IsBlacklisted();
    f.cursor_op = IsCursorOp();
    f.digest_truncated = DigestIsTruncated();
    f.slow = SlowQueryFlag();
    f.bad_index = BadIndexFlag();
    f.no_index = NoIndexFlag();
    f.text_empty = TextIsEmpty();
    f.action = Action();
    f.database = Database();
    f.user = User();
    f.origin = Origin();
    f.verb = Verb();
    f.digest = Digest();
    f.error = Error();
    f.tags = Tags();
  }

 protected:
  QueryEvent() = default;
  ~QueryEvent() override = default;
};

// An empty tag list, for records that carry no tags.
inline std::span<const Tag> noTags() { return {}; }

// The answers of a record for the facts it does not carry ("query", zeros, empty texts): a record
// derives from it and overrides what it has.
class QueryEventDefaults : public QueryEvent {
 public:
  std::string_view Action() const override { return "query"; }
  uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return {}; }
  std::string_view Digest() const override { return {}; }
  bool DigestIsTruncated() const override { return false; }
  bm::Duration Duration() const override { return bm::Duration{0}; }
  std::string_view Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  bm::Duration LockTime() const override { return bm::Duration{0}; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return {}; }
  uint64_t QueryID() const override { return 0; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return false; }
  std::span<const Tag> Tags() const override { return noTags(); }
  std::string_view Text() const override { return {}; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return Text().empty(); }
  bm::Time Timestamp() const override { return {}; }
  std::string_view User() const override { return {}; }
  std::string_view Verb() const override { return {}; }
  uint32_t Warnings() const override { return 0; }

 protected:
  QueryEventDefaults() = default;
  ~QueryEventDefaults() override = default;
};

// What travels on the query event queues: a shared, read-only record.
using QueryEventPtr = Ref<const QueryEvent>;

// An event that carries internal values: a map from text to bytes. No event of this agent
// implements it; the sample selection asks for it.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual const std::map<std::string, std::vector<uint8_t>>& Internal() const = 0;
};

// The event's QueryEventInternal, or null when it offers none.
inline const QueryEventInternal* asInternal(const QueryEvent& e) {
  return dynamic_cast<const QueryEventInternal*>(&e);
}

}  // namespace bm::proto::query
