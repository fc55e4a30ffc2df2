#include "agents/dbagent/sample_stats.h"

#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "agents/dbagent/options.h"
#include "agents/dbagent/query_log.h"
#include "agents/queryagent/filter/sample_chain/sample_chain.h"
#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/base/wake_batch.h"
#include "core/text/quote.h"
#include "core/text/timefmt.h"
#include "log/log.h"

namespace bm::dbagent {
namespace {

using proto::query::QueryEvent;
using proto::query::QueryEventPtr;
using queryagent::filter::FilterChain;
using FilterResult = queryagent::filter::Result;

// Events taken from the input at once (the fan-out output's capacity).
constexpr size_t kBatch = 1024;
// With more than one CPU, every this many events of a batch the codes so far are offered to the
// counter without waiting, so that it keeps busy beside this task while the batch is handled; what
// does not fit waits for the batch's end. On one CPU an early offer only wakes the counter to take
// a few codes and hand the CPU back, so the codes of a batch go at its end, in one send.
constexpr size_t kRun = 64;
// At most: a digest code, Important, Audit, RateLimited, and Drop or a send outcome.
constexpr size_t kCodesPerEvent = 5;

class CoarseRealtimeClock final : public Clock {
 public:
  Time now() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return Time::fromTimespec(ts);
  }
  SteadyTime steadyNow() const override { return SteadyClock::now(); }
};

size_t lengthLimit(int64_t v) { return v < 0 ? 0 : static_cast<size_t>(v); }

// The task's view of the options, read once at its start.
struct Settings {
  uint64_t host_id;
  bool dry_run;
  size_t max_sample_length;
  size_t max_important_sample_length;
  bool mark_truncated;
};

// Builds the sample of a chosen event and offers it without waiting: its outcome code.
SampleDigestState sendSample(const QueryEvent& e, FilterResult r, const Settings& s,
                             common::QuerySampleChan& samples) {
  std::string_view t = e.Text();
  const bool marked = s.mark_truncated && e.DigestIsTruncated();
  const bool important = r.Important();
  const size_t limit = important ? s.max_important_sample_length : s.max_sample_length;
  bool truncated = false;
  if (marked || t.size() > limit) {
    const bool cut = t.size() > limit;
    if (cut) {
      t = t.substr(0, limit);  // in bytes: may split a UTF-8 sequence, as the peer expects
    }
    if (important && cut) {
      log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.",
                  e.QueryID(), e.Action());
    } else if (important) {
      log::Debugf("Sample text for important query {:016x}/{} was truncated.", e.QueryID(),
                  e.Action());
    } else if (cut) {
      log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", e.QueryID(),
                  e.Action());
    } else {
      log::Debugf("Sample text for query {:016x}/{} was truncated.", e.QueryID(), e.Action());
    }
    truncated = true;
  } else {
    log::Debugf("capturing sample for {:016x}/{} db={} len={} warn={} error={} tags={}",
                e.QueryID(), e.Action(), text::Q(e.Database()), t.size(), e.Warnings() != 0,
                !e.Error().empty(), e.Tags().size());
  }

  auto q = std::make_shared<common::QuerySample>();
  q->Query = e.QueryID();
  q->Database = e.Database();
  q->User = e.User();
  q->Origin = e.Origin();
  q->ApplicationName = e.ApplicationName();
  q->Host = s.host_id;
  // The zero time ("no time") is 0, not the wrap of year 1's Unix seconds into 32 bits.
  const Time ts = e.Timestamp();
  q->Ts = ts.isZero() ? 0 : static_cast<uint32_t>(ts.unixSeconds());
  q->Latency = durationSeconds(e.Duration());
  q->Text = t;
  q->Truncated = truncated;
  q->SampleError = e.Error();
  q->SampleWarnings = e.Warnings();
  q->TextEmptyReason = e.TextEmptyReason();
  q->ConnectionId = e.ConnectionId();
  if (const QueryEventWithPlan* p = asWithPlan(e)) {
    std::string plan = p->Plan();
    if (!plan.empty()) {
      q->Plan = std::move(plan);
    }
  }
  if (const proto::query::QueryEventInternal* in = proto::query::asInternal(e)) {
    for (const auto& [k, v] : in->Internal()) {
      q->Internal.emplace(k, std::string(v.begin(), v.end()));
    }
  }
  if (samples.trySend(std::move(q))) {
    return SampleDigestState::samples_sent;
  }
  log::Debugf("unable to send sample for {:016x}/{}", e.QueryID(), e.Action());
  return SampleDigestState::samples_failedsend;
}

}  // namespace

const Clock& coarseRealtimeClock() {
  static const auto* clock = new CoarseRealtimeClock();
  return *clock;
}

void logQuery(const QueryEvent& e) {
  const std::shared_ptr<QueryLog> w = QueryLogWriter();
  if (!w) {
    return;
  }
  const std::string when = text::TimeString(e.Timestamp(), false);
  char id[24];
  const auto res = std::to_chars(id, id + sizeof id, e.QueryID());
  const std::string_view fields[] = {when, std::string_view(id, res.ptr), e.Digest(), e.Text()};
  if (Status st = w->WriteRecord(fields); !st) {
    log::Debugf("Couldn't log query {}", e.QueryID());
  }
}

void SampleStats(QueryEventChan& in, queries::DigestQueue* digests,
                 common::QuerySampleChan* samples, SampleStateChan* droppedSamples,
                 bool markTruncated, const SampleStatsEnv& env) {
  const Options& o = Opts();
  const Settings s{o.host_id, o.dry_run, lengthLimit(o.max_sample_length),
                   lengthLimit(o.max_important_sample_length), markTruncated};
  queryagent::filter::sample_chain::Options co;
  co.sample_min_family_time = o.sample_min_family_time;
  co.sample_interval = o.sample_interval;
  co.max_sample_slots = o.max_sample_slots;
  co.sample_rate_limit = o.sample_rate_limit;
  Result<FilterChain> built = queryagent::filter::sample_chain::NewSampleChain(co, env.draw);
  if (!built) {
    throw Panic(built.error().text());
  }
  const FilterChain chain = std::move(*built);
  const Clock& clock = env.clock != nullptr ? *env.clock : coarseRealtimeClock();
  const bool offer = digests != nullptr && !s.dry_run;
  const bool offerEarly = droppedSamples != nullptr && mayRunOnSeveralCpus();

  std::vector<QueryEventPtr> batch;
  batch.reserve(kBatch);
  proto::query::QueryEventFacts facts;  // of the event at hand
  std::vector<SampleDigestCodes> codes;
  codes.reserve(kBatch * kCodesPerEvent);
  auto code = [&](SampleDigestState c) __attribute__((always_inline)) {
    if (droppedSamples == nullptr) {
      return;
    }
    if (!codes.empty() && codes.back().state == c) {
      ++codes.back().count;
    } else {
      codes.emplace_back(c);
    }
  };

  auto offerCodes = [&] {
    const size_t n = droppedSamples->trySendAll(codes.begin(), codes.end());
    codes.erase(codes.begin(), codes.begin() + static_cast<ptrdiff_t>(n));
  };

  while (in.recvAll(batch, kBatch) != 0) {
    // What the batch queues (codes, samples, new digests) wakes each reader once, at its end or
    // when this task is about to wait.
    WakeBatch wakes;
    uint64_t lastKnown = 0;
    size_t handled = 0;
    for (const QueryEventPtr& ep : batch) {
      if (offerEarly && ++handled % kRun == 0 && !codes.empty()) {
        offerCodes();
      }
      const QueryEvent& e = *ep;
      e.Facts(facts);
      if (facts.blacklisted) {
        continue;
      }
      if (offer) {
        const std::string_view digest = facts.digest;
        const uint64_t id = facts.query_id;
        // The identifier answered last is the newest in the queue's known set, and only this task
        // offers: offering it again would only answer known. (The sender may forget identifiers
        // after a failed send; those are offered again from the next batch on.)
        if (!digest.empty() && (id != lastKnown || id == 0)) {
          const queries::QueueStatus st = digests->QueueQueryDigest(id, 0, "", digest);
          switch (st) {
            case queries::QueueStatus::kQueued:
              code(SampleDigestState::digests_sent);
              logQuery(e);
              lastKnown = id;
              break;
            case queries::QueueStatus::kKnown:
              lastKnown = id;
              break;
            case queries::QueueStatus::kFull:
              code(SampleDigestState::digests_discarded);
              break;
            default:
              log::Debugln("Unknown status queueing digest:", static_cast<int>(st));
          }
        }
      }
      if (samples == nullptr) {
        continue;
      }
      const FilterResult r = chain.Check(clock.now(), queryagent::filter::Event(e, facts));
      if (r.Important()) {
        code(SampleDigestState::samples_important);
      }
      if (r.Audit()) {
        code(SampleDigestState::samples_audit);
      }
      if (r.RateLimited()) {
        code(SampleDigestState::samples_ratelimited);
      }
      if (r.Drop()) {
        code(SampleDigestState::samples_dropped);
        continue;
      }
      if (r.Sample() && facts.query_id != 0) {
        code(sendSample(e, r, s, *samples));
      }
    }
    batch.clear();  // the events go now, not at the next receive
    if (!codes.empty()) {
      // Waits while the counter is behind; fewer are taken only once the queue is closed, at a
      // shutdown that no longer counts them. On one CPU the counter is not woken for the codes of
      // each batch (a context switch each): it takes them at its next tick, or once its queue is
      // half full.
      if (offerEarly) {
        (void)droppedSamples->sendAll(codes.begin(), codes.end());
      } else {
        (void)droppedSamples->sendAllQuiet(codes.begin(), codes.end());
      }
      codes.clear();
    }
  }
}

}  // namespace bm::dbagent
