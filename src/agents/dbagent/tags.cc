#include "agents/dbagent/tags.h"

#include <fmt/format.h>

#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "core/base/panic.h"
#include "core/base/select.h"
#include "core/base/task.h"
#include "core/stats/sketch/set/sketch.h"
#include "core/stats/sketch/setbyte/sketch.h"
#include "log/log.h"

namespace bm::dbagent {

namespace setbyte = stats::sketch::setbyte;
namespace set = stats::sketch::set;

void ResultLogger::Report(const std::vector<api_client::Query>& queries) {
  log::Debugf("Sent tags for {} queries", queries.size());
}

std::vector<api_client::Query> buildPayload(const PendingTags& pending) {
  std::vector<api_client::Query> out;
  out.reserve(pending.size());
  for (const auto& [id, tags] : pending) {
    if (id == 0) {
      continue;
    }
    api_client::Query q;
    q.Id = id;
    auto& byName = q.Tags.emplace();
    for (const QueryTag& t : tags) {
      byName[t.Key].push_back(t.Value);
    }
    out.push_back(std::move(q));
  }
  return out;
}

void sendTags(api_client::Client& client, const std::vector<api_client::Query>& payload) {
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& q : payload) {
    body.push_back(api_client::toJSON(q));
  }
  api_client::CallResult r = client.makeRequest("PUT", "/queries", {}, body, nullptr);
  if (!r.status) {
    log::Warnln("can't update tags:", r.status.error().text());
    return;
  }
  if (r.response && r.response->StatusCode != 200) {
    log::Warnln("can't update tags: HTTP", r.response->StatusCode);
  }
}

namespace {

constexpr int kStartLimit = 300;
constexpr int kTopLimit = 3000;
constexpr int kLimitStep = (kTopLimit - kStartLimit) / 60;  // 45
constexpr Duration kSendEvery = 60 * kSecond;

struct Names {
  std::string definitelySeen, perhapsSeen, neverSeen, newTags, sendWait, discarded;
};

Names metricNames() {
  auto n = [](std::string_view rest) { return fmt::format("{}{}", kQueryTagMetricsPrefix, rest); };
  return {n("sketch.definitely_seen.tput"),
          n("sketch.perhaps_seen.tput"),
          n("sketch.never_seen.tput"),
          n("new.tput"),
          n("send_wait.tput"),
          n("discarded.tput")};
}

std::function<double()> defaultRandom() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
}

// The one token of the sends: present while no send runs.
using Token = Chan<bool>;

class TagTask {
 public:
  TagTask(std::shared_ptr<api_client::Client> client, ResultReporter& reporter,
          Chan<telemetry::Sample>* stats, const TagTaskSettings& settings)
      : client_(std::move(client)),
        reporter_(reporter),
        stats_(stats),
        settings_(settings),
        random_(settings.random ? settings.random : defaultRandom()),
        names_(metricNames()),
        seen_(newSeenSketch(settings.maxTagSlots)),
        token_(std::make_shared<Token>(1)),
        next_send_(settings.clock->steadyNow() + kSendEvery) {
    (void)token_->trySend(true);
  }

  void offer(const std::vector<QueryTag>& batch) {
    auto allowed = AllowedTagNames();
    auto denied = DeniedTagNames();
    for (const QueryTag& t : batch) {
      if (!TagNameTaken(*allowed, *denied, t.Key)) {
        continue;
      }
      if (accepted_ >= limit_) {
        discarded_++;
        continue;
      }
      text_.clear();
      fmt::format_to(std::back_inserter(text_), "{}:{}:{}", t.Query, t.Key, t.Value);
      int state = seen_.Update(text_);
      if (state == set::kSeen) {
        definitely_seen_++;
        continue;
      }
      if (state == set::kPerhapsSeen) {
        perhaps_seen_++;
      } else {
        never_seen_++;
      }
      pending_[t.Query].push_back(t);
      accepted_++;
    }
  }

  void tick(Time t) {
    const SteadyTime now = settings_.clock->steadyNow();
    if (now > next_send_ && accepted_ > 0) {
      if (token_->tryRecv()) {
        startSend(now);
      } else if (stats_ != nullptr) {
        points_.set(names_.sendWait, 1, 'g');
      }
    }
    if (stats_ != nullptr) {
      setCount(names_.definitelySeen, definitely_seen_);
      setCount(names_.perhapsSeen, perhaps_seen_);
      setCount(names_.neverSeen, never_seen_);
      setCount(names_.discarded, discarded_);
      if (!points_.empty()) {
        (void)stats_->send(telemetry::Sample(settings_.hostId, static_cast<ts::Ts>(t.unixSeconds()),
                                             std::exchange(points_, {})));
      }
    }
  }

 private:
  static setbyte::Sketch newSeenSketch(int64_t size) {
    auto s = setbyte::NewSketch(size);
    if (!s) {
      // The start-up refuses sizes outside the sketches' range.
      throw Panic("ProcessTags: " + s.error().text());
    }
    return std::move(*s);
  }

  void setCount(const std::string& name, uint64_t& count) {
    if (count != 0) {
      points_.set(name, static_cast<double>(count), 'g');
    }
    count = 0;
  }

  void startSend(SteadyTime now) {
    const double u = random_();
    next_send_ = now + std::chrono::duration_cast<Duration>(kSendEvery * (0.9 + u / 5));
    if (limit_ < kTopLimit) {
      limit_ += kLimitStep;
    }
    auto payload = std::make_shared<const std::vector<api_client::Query>>(buildPayload(pending_));
    pending_.clear();
    reporter_.Report(*payload);
    if (stats_ != nullptr) {
      points_.set(names_.newTags, static_cast<double>(accepted_), 'g');
    }
    if (client_ == nullptr || settings_.dryRun || payload->empty()) {
      (void)token_->trySend(true);
    } else {
      // Not joined: a send still running when the task ends finishes on its own.
      try {
        goPlain("sendTags", [client = client_, payload, token = token_] {
          sendTags(*client, *payload);
          (void)token->trySend(true);
        }).detach();
      } catch (const std::system_error& e) {
        log::Warnln("can't update tags:", e.what());
        (void)token_->trySend(true);
      }
    }
    accepted_ = 0;
  }

  std::shared_ptr<api_client::Client> client_;
  ResultReporter& reporter_;
  Chan<telemetry::Sample>* stats_;
  const TagTaskSettings& settings_;
  std::function<double()> random_;
  Names names_;
  setbyte::Sketch seen_;
  PendingTags pending_;
  int limit_ = kStartLimit;
  int accepted_ = 0;
  std::shared_ptr<Token> token_;
  SteadyTime next_send_;
  uint64_t definitely_seen_ = 0;
  uint64_t perhaps_seen_ = 0;
  uint64_t never_seen_ = 0;
  uint64_t discarded_ = 0;
  telemetry::PointMap points_;
  std::string text_;
};

}  // namespace

void ProcessTags(Chan<QueryTag>& queryTags, polytick::TickQueue& ticks,
                 std::shared_ptr<api_client::Client> client, ResultReporter& reporter,
                 [[maybe_unused]] std::string_view programName, Chan<telemetry::Sample>* stats,
                 const TagTaskSettings& settings) {
  TagTask task(std::move(client), reporter, stats, settings);
  std::vector<QueryTag> batch;
  for (;;) {
    // Ticks first, so a flood of tags never holds a tick back by more than one batch.
    int ready = selectReady({&ticks, &queryTags});
    if (ready == 0) {
      std::optional<Time> t = ticks.tryRecv();
      if (!t) {
        if (ticks.drained()) {
          return;
        }
        continue;
      }
      task.tick(*t);
      if (settings.tickDone) {
        settings.tickDone();
      }
    } else if (ready == 1) {
      batch.clear();
      if (queryTags.recvAll(batch) == 0) {
        return;
      }
      task.offer(batch);
    }
  }
}

}  // namespace bm::dbagent
