// Test support: a query event that tests make by hand, with every field a plain, owned member
// whose default is that of QueryEventDefaults: fill it, then send it as a QueryEventPtr.
//
// Not for production records: a decoder's record packs its texts into its own allocation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "agents/proto/query/ref.h"
#include "core/base/time.h"

namespace bm::proto::query {

class FakeQueryEvent final : public QueryEventDefaults {
 public:
  std::string action = "query";
  uint64_t affectedRows = 0;
  std::string applicationName;
  bool badIndex = false;
  std::string connectionId;
  std::string database;
  std::string digest;
  bool digestTruncated = false;
  bm::Duration duration{0};
  std::string error;
  uint64_t examinedRows = 0;
  bool blacklisted = false;
  bool cursorOp = false;
  bm::Duration lockTime{0};
  bool noIndex = false;
  std::string origin;
  uint64_t queryId = 0;
  uint64_t sentRows = 0;
  bool slowQuery = false;
  std::vector<Tag> tags;
  std::string text;
  std::string textEmptyReason;
  bm::Time timestamp;
  std::string user;
  std::string verb;
  uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affectedRows; }
  std::string_view ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return badIndex; }
  std::string_view ConnectionId() const override { return connectionId; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digestTruncated; }
  bm::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examinedRows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  bm::Duration LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return noIndex; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return queryId; }
  uint64_t SentRows() const override { return sentRows; }
  bool SlowQueryFlag() const override { return slowQuery; }
  std::span<const Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  bm::Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// A fresh fake record to fill before it is sent (makeRef allocates it).
inline Ref<FakeQueryEvent> makeFakeEvent() { return makeRef<FakeQueryEvent>(); }

}  // namespace bm::proto::query
