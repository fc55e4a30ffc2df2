#include "agents/dbagent/metrics.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <malloc.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/common/services.h"
#include "agents/dbagent/family_stats.h"
#include "agents/queryagent/fanout.h"
#include "agents/queryagent/tagrate/tagrate.h"
#include "core/base/select.h"
#include "core/text/ascii.h"
#include "core/text/timefmt.h"
#include "log/log.h"

namespace bm::dbagent {

std::atomic<int64_t>& TimingThreshold() {
  static std::atomic<int64_t> threshold{0};
  return threshold;
}

namespace {

using proto::query::QueryEvent;
using proto::query::QueryEventFacts;
using proto::query::QueryEventPtr;
using telemetry::Sample;

constexpr size_t kBatch = 1024;
constexpr std::string_view kAgentPrefix = telemetry::kAgentMetricsPrefix;
constexpr char kKinds[] = {'q', 'f', 'e', 'p', 'c'};

int kindIndex(char c) {
  switch (c) {
    case 'q':
      return 0;
    case 'f':
      return 1;
    case 'e':
      return 2;
    case 'p':
      return 3;
    case 'c':
      return 4;
    default:
      return -1;
  }
}

// A family of names, databases, users, callers or tags, and the first part of its metric names,
// made once with the family.
struct Family {
  explicit Family(std::string n) : name(std::move(n)) {}
  familyStats stats;
  std::string name;
};

// A query family. Its metric names follow from its kind and identifier, so they are made at the
// flush, not kept: a family holds its counters and little else. A family touched since the last
// flush is on its kind's list of touched families, so that the flush visits only those: an
// untouched family was reset by the flush before and has nothing to emit.
struct QueryFamily {
  using Entry = std::pair<const uint64_t, QueryFamily>;
  familyStats stats;  // first, beside the map's key: an event touches the start of it only
  // The next on the touched list; the last one points to itself, so null means untouched. A family
  // that counted a timed event since the last flush is touched, so the mark is read only while
  // the count is 0.
  Entry* next_touched = nullptr;

  bool touched() const { return next_touched != nullptr; }
};
using QueryMap = std::unordered_map<uint64_t, QueryFamily>;

// A sweep that removes at least this many query families gives the free pages back to the system.
constexpr size_t kReleaseAfterSweeping = 10000;

// Hands the allocator's free pages back to the system: tcmalloc's, when the process runs on it
// (the agent does; tests and sanitizer builds do not), else the C library's.
void releaseFreeMemory() {
  using Release = void (*)();
  static const auto tcmalloc =
      reinterpret_cast<Release>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  if (tcmalloc != nullptr) {
    tcmalloc();
  } else {
    (void)malloc_trim(0);
  }
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameMap = std::unordered_map<std::string, Family, StringHash, std::equal_to<>>;

struct TagHash {
  size_t operator()(const digest::Tag& t) const {
    const size_t a = std::hash<std::string_view>{}(t.Name);
    const size_t b = std::hash<std::string_view>{}(t.Value);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
using TagMap = std::unordered_map<digest::Tag, Family, TagHash>;

// The integer part, clamped to the unsigned range: NaN and negatives give 0.
uint64_t clampedUnsigned(double v) {
  if (!(v > 0)) {
    return 0;
  }
  if (v >= 18446744073709551616.0) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(v);
}

template <class Map, class Key>
Family& findOrMake(Map& m, Key&& key, std::string_view prefix) {
  auto it = m.find(key);
  if (it == m.end()) {
    std::string name(prefix);
    name.append(key);
    it = m.try_emplace(std::string(key), std::move(name)).first;
  }
  return it->second;
}

bool touched(const Family& /*unused*/) { return false; }
bool touched(const QueryFamily& f) { return f.touched(); }

// Removes the families without a timed event since the last flush, but for those on a touched
// list (events without timing only), which the next flush still reads; answers how many it removed.
template <class Map>
size_t sweep(Map& m) {
  return std::erase_if(
      m, [](const auto& kv) { return kv.second.stats.Count == 0 && !touched(kv.second); });
}

// The families one event is added to: the host totals, its query, database, user, caller and verb
// fit in place; each tag adds one more.
class FamilyList {
 public:
  void clear() {
    n_ = 0;
    more_.clear();
  }
  [[gnu::always_inline]] void push(familyStats* f) {
    if (n_ < kFixed) {
      fixed_[n_++] = f;
    } else {
      more_.push_back(f);
    }
  }
  template <class Fn>
  void each(Fn&& fn) const {
    for (size_t i = 0; i < n_; ++i) {
      fn(fixed_[i]);
    }
    for (familyStats* f : more_) {
      fn(f);
    }
  }

 private:
  static constexpr size_t kFixed = 8;
  familyStats* fixed_[kFixed] = {};  // NOLINT(modernize-avoid-c-arrays): unchecked on this path
  size_t n_ = 0;
  std::vector<familyStats*> more_;
};

class MetricsTask {
 public:
  MetricsTask(Chan<Sample>& stats, TagBlocker block, Chan<QueryTag>* queryTags,
              std::shared_ptr<api_client::Client> client, checkin::State* state,
              const MetricsSettings& settings)
      : stats_(stats),
        block_(block ? std::move(block) : TagBlocker(blockTagFallback)),
        query_tags_(queryTags),
        client_(std::move(client)),
        state_(state),
        settings_(settings),
        status_(settings.status != nullptr ? settings.status : &dbstatus::Global()),
        histogram_(newLatencyHistogram()),
        current_second_(static_cast<ts::Ts>(settings.clock->now().unixSeconds())) {
    if (!TaggingDisabled()) {
      detector_.emplace(newDetector());
    }
  }

  void events(std::vector<QueryEventPtr>& batch) {
    for (const QueryEventPtr& e : batch) {
      event(*e);
    }
  }

  void minute(Time t) {
    log::Debugln("minute ticker", text::TimeString(t, false));
    // The sweep may remove the families the last event went to.
    last_digest_ = nullptr;
    last_verb_ = nullptr;
    last_caller_known_ = false;
    if (unfamilied_ != 0) {
      log::Debugf(
          "{} events of new query digests in the last minute had no family of their own: "
          "{} query families live, at their bound",
          unfamilied_, queryFamilies());
      unfamilied_ = 0;
    }
    size_t removed = 0;
    for (auto& m : digests_) {
      removed += sweep(m);
    }
    if (settings_.probe != nullptr) {
      settings_.probe->queryFamilies = queryFamilies();
    }
    if (removed >= kReleaseAfterSweeping) {
      releaseFreeMemory();
    }
    sweep(databases_);
    sweep(users_);
    sweep(callers_);
    sweep(verbs_);
    sweep(tags_);
  }

  void flush(Time t) {
    current_second_ = static_cast<ts::Ts>(t.unixSeconds());
    bool anyDigest = false;
    for (const auto& m : digests_) {
      anyDigest = anyDigest || !m.empty();
    }
    if (!anyDigest && !settings_.dryRun) {
      return;
    }
    Sample sample(settings_.hostId, current_second_);
    sample.Points.reserve(last_points_);
    uint64_t visited = 0;
    for (size_t kind = 0; kind < touched_.size(); ++kind) {
      for (QueryFamily::Entry* f = touched_[kind]; f != nullptr;) {
        // "host.queries.<kind>.<the identifier in 16 lower-case hexadecimal digits>"
        std::array<char, 40> name{};
        const auto end = fmt::format_to_n(name.data(), name.size(), "host.queries.{}.{:016x}",
                                          kKinds[kind], f->first);
        addSpecimens(std::string_view(name.data(), end.size), true, f->second.stats, sample);
        QueryFamily::Entry* next = std::exchange(f->second.next_touched, nullptr);
        f = next == f ? nullptr : next;
        ++visited;
      }
      touched_[kind] = nullptr;
    }
    if (settings_.probe != nullptr) {
      settings_.probe->familiesVisited += visited;
      settings_.probe->queryFamilies = queryFamilies();
    }
    if (host_totals_.Count != 0) {
      addSpecimens("host.totals.queries", true, host_totals_, sample);
    }
    for (NameMap* m : {&databases_, &users_, &verbs_, &callers_}) {
      for (auto& [key, f] : *m) {
        addSpecimens(f.name, false, f.stats, sample);
      }
    }
    tagMetrics(sample);
    histogram_.AddSpecimen(sample);
    histogram_.Reset();
    if (!sample.Points.empty() || settings_.dryRun) {
      sample.Points.set(std::string(kAgentPrefix) + "queries.tput", static_cast<double>(processed_),
                        'd');
      sample.Points.set("host.totals.queries.digest_truncated.tput",
                        static_cast<double>(truncated_), 'd');
      last_points_ = sample.Points.size();
      (void)stats_.send(std::move(sample));
      status_->SetCheckPoint();
      if (state_ != nullptr) {
        state_->Ok();
      }
    }
  }

 private:
  queryagent::tagrate::Detector newDetector() const {
    return queryagent::tagrate::NewDetector(settings_.maxSampleSlots, 60,
                                            settings_.maxAvgDigestRate, *settings_.clock);
  }

  // Trimmed and scrubbed into `scratch_`; empty when nothing is left.
  std::string_view scrubbed(std::string_view in) {
    scratch_ = telemetry::ScrubMetricNameComponent(text::TrimSpace(in));
    return scratch_;
  }

  void event(const QueryEvent& ev) {
    QueryEventFacts& e = facts_;
    ev.Facts(e);
    if (e.blacklisted) {
      return;
    }
    bool timed =
        e.duration.count() > TimingThreshold().load(std::memory_order_relaxed) && !e.cursor_op;
    const std::string_view action = e.action;
    const int kind = action.empty() ? -1 : kindIndex(action[0]);
    if (kind < 0) {
      return;
    }
    if (kind == 4) {
      timed = true;
    }
    const uint64_t id = e.query_id;
    // Events come in runs of one query (a pipeline, a busy client): the family of the last event
    // is kept at hand, so a run costs one lookup. Families stay where they are until the minute's
    // sweep.
    if (last_digest_ == nullptr || last_digest_id_ != id || last_digest_kind_ != kind) {
      auto& digestMap = digests_[kind];
      auto it = digestMap.find(id);
      last_digest_ = nullptr;
      if (it != digestMap.end()) {
        last_digest_ = &*it;
      } else if (queryFamilies() < settings_.maxQueryFamilies) {
        last_digest_ = &*digestMap.try_emplace(id).first;
      } else {
        // Past the bound a new digest counts in the totals, verbs and callers only, so that
        // memory stays bounded however fast new digests come.
        ++unfamilied_;
      }
      last_digest_id_ = id;
      last_digest_kind_ = kind;
    }
    list_.clear();
    list_.push(&host_totals_);
    if (last_digest_ != nullptr) {
      QueryFamily& qf = last_digest_->second;
      if (qf.stats.Count == 0 && !qf.touched()) {
        qf.next_touched = touched_[kind] != nullptr ? touched_[kind] : last_digest_;
        touched_[kind] = last_digest_;
      }
      list_.push(&qf.stats);
    }
    const bool truncated = e.digest_truncated;
    event_tags_.clear();
    const bool tagging = !TaggingDisabled();

    if (!settings_.disableDbMetrics) {
      std::string name(e.database);
      if (name.empty()) {
        name = "unknown_database";
      } else if (name != "unknown_database") {
        name = scrubbed(name);
        if (name.empty()) {
          name = "unknown_database";
        }
      }
      if (name != "unknown_database") {
        if (tagging) {
          event_tags_.push_back({id, "db", name});
        }
        if (settings_.digestMetrics) {
          name = telemetry::DigestNumbers(name);
        }
      }
      list_.push(&findOrMake(databases_, name, "host.dbs.").stats);
    }
    if (!settings_.disableUserMetrics && !e.user.empty()) {
      std::string name(scrubbed(e.user));
      if (!name.empty()) {
        if (tagging && name != "unknown_user") {
          event_tags_.push_back({id, "user", name});
        }
        list_.push(&findOrMake(users_, name, "host.users.").stats);
      }
    }
    if (const std::string_view origin = e.origin;
        !settings_.disableCallerMetrics && !origin.empty()) {
      // A connection's events come in runs too: its caller family is kept by the raw origin.
      if (!last_caller_known_ || origin != last_origin_text_) {
        last_caller_name_ = common::ScrubOriginTag(origin);
        last_caller_ =
            last_caller_name_.empty()
                ? nullptr
                : &findOrMake(callers_, std::string_view(last_caller_name_), "host.callers.");
        last_origin_text_.assign(origin);
        last_caller_known_ = true;
      }
      if (last_caller_ != nullptr) {
        if (tagging) {
          event_tags_.push_back({id, "origin", last_caller_name_});
        }
        list_.push(&last_caller_->stats);
      }
    }
    if (const std::string_view verb = e.verb; !verb.empty()) {
      if (last_verb_ == nullptr || verb != last_verb_text_) {
        // Verbs are mostly lower-case words already: look the raw text up before scrubbing.
        last_verb_ = nullptr;
        auto v = verbs_.find(verb);
        if (v != verbs_.end()) {
          last_verb_ = &v->second;
        } else {
          scratch_ = telemetry::ScrubMetricNameComponent(verb);
          if (!scratch_.empty()) {
            last_verb_ = &findOrMake(verbs_, std::string_view(scratch_), "host.verbs.");
          }
        }
        last_verb_text_.assign(verb);
      }
      if (last_verb_ != nullptr) {
        list_.push(&last_verb_->stats);
      }
    }
    bool explain = false;
    for (const auto& t : e.tags) {
      if (t.Name == "bmopts" && t.Value == "sampleexplain") {
        explain = true;
        break;
      }
    }
    if ((!e.tags.empty() || !event_tags_.empty()) && !explain && !TaggingDisabled()) {
      bool used = false;
      for (const auto& t : e.tags) {
        std::string name = telemetry::ScrubMetricNameComponent(t.Name);
        std::string value = telemetry::ScrubMetricNameComponent(t.Value);
        if (name.empty() || value.empty()) {
          continue;
        }
        digest::Tag key{name, value};
        auto ti = tags_.find(key);
        if (ti == tags_.end()) {
          ti = tags_.try_emplace(key, fmt::format("host.queries.tagged.{}.{}", name, value)).first;
        }
        list_.push(&ti->second.stats);
        if (detector_) {
          detector_->AddTag(name, value, current_second_);
        }
        event_tags_.push_back({id, std::move(name), std::move(value)});
        used = true;
      }
      if (used) {
        list_.push(&tagged_totals_);
      }
      if (query_tags_ != nullptr) {
        for (auto& qt : event_tags_) {
          (void)query_tags_->trySend(std::move(qt));  // a tag that does not fit is dropped
        }
      }
    }
    if (timed) {
      histogram_.Inc(durationSeconds(e.duration));
    }
    // Each family picks the events of its own quantile stream.
    if (familyStats::isPlain(e)) {
      list_.each([&](familyStats* f) { f->addPlain(e, timed); });
    } else {
      list_.each([&](familyStats* f) { f->add(e, timed, explain); });
    }
    processed_++;
    if (truncated) {
      truncated_++;
    }
  }

  void tagMetrics(Sample& sample) {
    bool emit = false;
    if (tagged_totals_.Count != 0 && !TaggingDisabled()) {
      const bool high = detector_ && detector_->HighRate();
      const bool primed = detector_ && detector_->Primed();
      sample.Points.set(std::string(kAgentPrefix) + "tags.avg_tput",
                        detector_ ? detector_->RealRate() : 0, 'g');
      sample.Points.set(std::string(kAgentPrefix) + "tags.per_tag_totals",
                        static_cast<double>(tagged_totals_.Count), 'g');
      if (high) {
        sample.Points.set(std::string(kAgentPrefix) + "tags.high_rate", 1, 'g');
      }
      if (primed) {
        sample.Points.set(std::string(kAgentPrefix) + "tags.primed", 1, 'g');
      }
      bool replaced = false;
      if (high) {
        TagRateSettings rs{settings_.maxAvgDigestRate, settings_.clock};
        if (handleHighTagRate(tags_, block_, settings_.hostId, client_, rs)) {
          replaced = true;
          detector_.reset();
          if (!TaggingDisabled()) {
            detector_.emplace(newDetector());
          }
        }
      }
      if (!replaced) {
        emit = primed || tagged_totals_.Count < clampedUnsigned(settings_.maxAvgDigestRate);
      }
    }
    if (emit) {
      for (auto& [key, f] : tags_) {
        addSpecimens(f.name, false, f.stats, sample);
      }
      addSpecimens("host.totals.queries.tagged", false, tagged_totals_, sample);
      return;
    }
    const bool hadTags = !tags_.empty();
    if (hadTags) {
      tags_ = TagMap();
    }
    if (tagged_totals_.Count != 0 || hadTags) {
      tagged_totals_.reset();
    }
  }

  Chan<Sample>& stats_;
  TagBlocker block_;
  Chan<QueryTag>* query_tags_;
  std::shared_ptr<api_client::Client> client_;
  checkin::State* state_;
  const MetricsSettings& settings_;
  dbstatus::Status* status_;

  size_t queryFamilies() const {
    size_t n = 0;
    for (const auto& m : digests_) {
      n += m.size();
    }
    return n;
  }

  std::array<QueryMap, 5> digests_;
  std::array<QueryFamily::Entry*, 5>
      touched_{};            // per kind, the families touched since the last flush
  uint64_t unfamilied_ = 0;  // events of this minute's new digests without a family
  NameMap databases_, users_, callers_, verbs_;
  TagMap tags_;
  familyStats host_totals_;
  familyStats tagged_totals_;
  histogram histogram_;
  std::optional<queryagent::tagrate::Detector> detector_;
  ts::Ts current_second_;
  uint64_t processed_ = 0;
  uint64_t truncated_ = 0;
  size_t last_points_ = 0;

  // The families of the last event's query and verb (by its raw text); null: none kept.
  QueryFamily::Entry* last_digest_ = nullptr;
  uint64_t last_digest_id_ = 0;
  int last_digest_kind_ = -1;
  Family* last_verb_ = nullptr;
  std::string last_verb_text_;
  // The caller family of the last event's raw origin (null: the origin scrubs to nothing), its
  // scrubbed name, and whether they are kept at all.
  bool last_caller_known_ = false;
  Family* last_caller_ = nullptr;
  std::string last_origin_text_;
  std::string last_caller_name_;

  QueryEventFacts facts_;  // the current event's
  FamilyList list_;        // the current event's families
  std::vector<QueryTag> event_tags_;
  std::string scratch_;
};

}  // namespace

void SampleMetrics(Chan<QueryEventPtr>& events, Chan<Sample>& stats,
                   polytick::TickQueue& flushTicks, polytick::TickQueue& minuteTicks,
                   TagBlocker block, Chan<QueryTag>* queryTags,
                   std::shared_ptr<api_client::Client> client, checkin::State* state,
                   const MetricsSettings& settings, Chan<QueryEventPtr>* forward) {
  MetricsTask task(stats, std::move(block), queryTags, std::move(client), state, settings);
  std::vector<QueryEventPtr> batch;
  batch.reserve(kBatch);
  bool readEvents = true;
  bool readMinutes = true;
  Done* const flushedAfterEnd = settings.flushedAfterEnd;
  for (;;) {
    // Ticks first: a flood of events holds a tick back by one batch at most.
    int ready;
    if (readEvents && readMinutes) {
      ready = selectReady({&flushTicks, &minuteTicks, &events});
    } else if (readMinutes) {
      ready = selectReady({&flushTicks, &minuteTicks});
    } else if (readEvents) {
      ready = selectReady({&flushTicks, &events});
      ready = ready == 1 ? 2 : ready;
    } else {
      ready = selectReady({&flushTicks});
    }
    if (ready == 0) {
      if (auto t = flushTicks.tryRecv()) {
        task.flush(*t);
        if (!readEvents && flushedAfterEnd != nullptr) {
          flushedAfterEnd->close();
          if (!settings.dryRun) {
            return;
          }
        }
      } else if (flushTicks.drained()) {
        if (flushedAfterEnd != nullptr) {
          flushedAfterEnd->close();
        }
        return;
      }
    } else if (ready == 1) {
      if (auto t = minuteTicks.tryRecv()) {
        task.minute(*t);
      } else if (minuteTicks.drained()) {
        readMinutes = false;
      }
    } else if (ready == 2) {
      batch.clear();
      if (events.recvAll(batch, kBatch) == 0) {
        if (forward != nullptr) {
          forward->close();
        }
        if (!settings.dryRun && flushedAfterEnd == nullptr) {
          return;
        }
        readEvents = false;
        continue;
      }
      if (forward != nullptr) {
        (void)queryagent::offerDropping(*forward, batch);
      }
      task.events(batch);
      batch.clear();  // the records go back as soon as they are counted
    }
  }
}

}  // namespace bm::dbagent
