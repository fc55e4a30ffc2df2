// A query event with settable fields, for the filter tests and benchmarks: every field has a
// default (action "query", no error, no tags), so a case sets only what it is about.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/query_event.h"

namespace bm::queryagent::filter {

class FakeEvent final : public proto::query::QueryEvent {
 public:
  std::string action = "query";
  std::string database, error, origin, user, text, digest;
  uint64_t query_id = 0x1234;
  bm::Duration duration{5000};
  bool cursor_op = false;
  uint32_t warnings = 0;
  std::vector<proto::query::Tag> tags;
  bm::Time timestamp;

  FakeEvent() = default;
  ~FakeEvent() override = default;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return false; }
  bm::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return cursor_op; }
  bm::Duration LockTime() const override { return bm::Duration{0}; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return query_id; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return false; }
  std::span<const proto::query::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return text.empty(); }
  bm::Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return {}; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace bm::queryagent::filter
