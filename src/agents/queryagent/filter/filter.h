// The sample filter chain: the sample-selection task runs every query event through an ordered
// list of small filters, each of which looks at the event and the decision bits gathered so far
// and answers new bits. The first answer with Drop ends the chain. The filters live in the folders
// beside this one; sample_chain/ builds the task's chain from the options.
//
// Threads: a chain and its filters belong to the sample-selection task, which alone calls Check;
// filters keep their state without locks. The filters made at start-up (audit, audit-first,
// debug-queries, pattern) are shared objects that only that task uses afterwards.
//
// Check never allocates on the default chain and never throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/base/time.h"

namespace bm::queryagent::filter {

// The query event as the filters see it: the event with its facts read once
// (QueryEvent::Facts), so that a chain costs one call for the facts rather than one per filter
// and accessor. The accessors the filters use answer from the facts; the text is asked of the
// event. Any QueryEvent converts to one (reading its facts); valid while the event and the facts
// it was given are.
class Event {
 public:
  Event(const proto::query::QueryEvent& e)  // NOLINT(google-explicit-constructor)
      : e_(&e), own_(std::in_place), f_(&*own_) {
    e.Facts(*own_);
  }
  Event(const proto::query::QueryEvent& e, const proto::query::QueryEventFacts& f)
      : e_(&e), f_(&f) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  std::string_view Action() const { return f_->action; }
  bool IsCursorOp() const { return f_->cursor_op; }
  bool TextIsEmpty() const { return f_->text_empty; }
  std::span<const proto::query::Tag> Tags() const { return f_->tags; }
  std::string_view Error() const { return f_->error; }
  uint32_t Warnings() const { return f_->warnings; }
  uint64_t QueryID() const { return f_->query_id; }
  bm::Duration Duration() const { return f_->duration; }
  std::string_view User() const { return f_->user; }
  std::string_view Text() const { return e_->Text(); }

 private:
  const proto::query::QueryEvent* e_;
  // Only for an event given without its facts: the sample selection passes the facts it read.
  std::optional<proto::query::QueryEventFacts> own_;
  const proto::query::QueryEventFacts* f_;
};

// The decision bits.
class Result {
 public:
  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t bits() const { return bits_; }

  constexpr bool Drop() const { return (bits_ & 1) != 0; }
  constexpr bool Sample() const { return (bits_ & 2) != 0; }
  constexpr bool Important() const { return (bits_ & 4) != 0; }
  constexpr bool RateLimited() const { return (bits_ & 16) != 0; }
  // The important bit and the audit marker together.
  constexpr bool Audit() const { return (bits_ & 12) == 12; }
  // The unimportant marker without the important bit.
  constexpr bool Unimportant() const { return (bits_ & 36) == 32; }

  // "[PASSTHROUGH]" for 0, else "[DROP|SAMPLE|...]" in the order DROP, SAMPLE, IMPORTANT,
  // UNIMPORTANT, AUDIT, RATELIMITED, each only when its predicate holds. Allocates.
  std::string String() const;

  constexpr Result operator|(Result o) const { return Result(bits_ | o.bits_); }
  // The bits of this result that o does not have.
  constexpr Result without(Result o) const { return Result(bits_ & ~o.bits_); }
  constexpr bool operator==(const Result&) const = default;

 private:
  uint8_t bits_ = 0;
};

inline constexpr Result kDrop{1};
inline constexpr Result kSample{2};
inline constexpr Result kImportant{4};
inline constexpr Result kAuditMarker{8};
inline constexpr Result kRateLimited{16};
inline constexpr Result kUnimportantMarker{32};

class Filter {
 public:
  virtual ~Filter() = default;
  // The new result for the event, given the result so far. `now` is the wall-clock time of the
  // check, not the event's own time.
  virtual Result Check(bm::Time now, const Event& e, Result r) = 0;
};

using FilterPtr = std::shared_ptr<Filter>;

// Answers the result unchanged; constructors with nothing to do answer one, and chains leave it
// out.
class DummyFilter final : public Filter {
 public:
  Result Check(bm::Time, const Event&, Result r) override { return r; }
};

// A shared dummy.
FilterPtr Dummy();

// True for a DummyFilter.
bool isDummy(const Filter& f);

// A chain's filters checked by a routine that knows their kinds, so that it calls them without a
// virtual call each: the same answers, in the same order, as the chain's own loop.
class ChainPlan {
 public:
  virtual ~ChainPlan() = default;
  virtual Result Check(bm::Time now, const Event& e) const = 0;
};

class FilterChain {
 public:
  FilterChain() = default;

  // Runs the filters in order from 0; stops at the first answer with Drop.
  Result Check(bm::Time now, const Event& e) const {
    if (plan_) {
      return plan_->Check(now, e);
    }
    Result r;
    for (const FilterPtr& f : filters_) {
      r = f->Check(now, e, r);
      if (r.Drop()) {
        break;
      }
    }
    return r;
  }

  std::span<const FilterPtr> filters() const { return filters_; }

  // The same filters, checked by `plan` (made for exactly these filters, in this order).
  FilterChain withPlan(std::shared_ptr<const ChainPlan> plan) const {
    FilterChain c(filters_);
    c.plan_ = std::move(plan);
    return c;
  }

 private:
  friend FilterChain NewFilterChain(std::vector<FilterPtr> filters);
  explicit FilterChain(std::vector<FilterPtr> filters) : filters_(std::move(filters)) {}

  std::vector<FilterPtr> filters_;
  std::shared_ptr<const ChainPlan> plan_;
};

// The filters in order, without the dummies and the absent (null) entries.
FilterChain NewFilterChain(std::vector<FilterPtr> filters);

// The Unix seconds of now in 32 bits, as the filters that count seconds keep them (a truncation,
// so differences wrap as unsigned 32-bit numbers).
constexpr uint32_t unixSeconds32(bm::Time now) { return static_cast<uint32_t>(now.unixSeconds()); }

}  // namespace bm::queryagent::filter
