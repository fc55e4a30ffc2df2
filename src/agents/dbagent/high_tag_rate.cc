#include "agents/dbagent/high_tag_rate.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "agents/dbagent/query_tags.h"
#include "agents/queryagent/event_sender.h"
#include "core/base/mutex.h"
#include "core/telemetry/telemetry.h"
#include "core/text/quote.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace bm::dbagent {

namespace {

constexpr Duration kMisfireInfoEvery = 300 * kSecond;

struct Misfires {
  bm::Mutex mu;
  uint64_t count = 0;
  std::optional<SteadyTime> lastInfo;
};

Misfires& misfires() {
  static auto* m = new Misfires;  // never destroyed
  return *m;
}

// The integer part of a float, clamped: NaN and negatives give 0, too large the type's top.
int64_t clampedInt(double v) {
  if (!(v > 0)) {
    return 0;
  }
  if (v >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(v);
}

void sendTagRateEvent(const std::shared_ptr<api_client::Client>& client, uint64_t host,
                      const Clock& clock, std::string level, std::string message) {
  auto fail = [](const api_client::Event& ev, const Error& err) {
    log::Warnf("Failed to send high distinct tag rate event [{}]: {}", ev.Message, err.text());
  };
  api_client::Event ev;
  ev.Start = ts::Now(clock);
  ev.Host = host;
  ev.Type = "High Distinct Tag Rate";
  ev.Metric = std::string(telemetry::kAgentMetricsPrefix) + "tags.avg_tput";
  ev.Level = std::move(level);
  ev.Message = std::move(message);
  auto id = uuid::Rand();
  if (!id) {
    fail(ev, id.error());
    return;
  }
  ev.UUID = std::move(*id);
  (void)queryagent::SendEventAsync(client, std::move(ev), fail);  // not waited for
}

}  // namespace

bool handleHighTagRateOfNames(const std::vector<std::string_view>& familyNames,
                              const TagBlocker& block, uint64_t host,
                              const std::shared_ptr<api_client::Client>& client,
                              const TagRateSettings& settings) {
  const auto n = static_cast<int64_t>(familyNames.size());
  const int64_t bound = clampedInt(settings.maxAvgDigestRate * 10);
  if (n < bound) {
    Misfires& m = misfires();
    const SteadyTime now = settings.clock->steadyNow();
    std::lock_guard lock(m.mu);
    m.count++;
    if (!m.lastInfo || now - *m.lastInfo >= kMisfireInfoEvery) {
      m.lastInfo = now;
      log::Printf("tagrate detector misfire: {} < {} tags; misfire number {}", n, bound, m.count);
    } else {
      log::Debugf("tagrate detector misfire: {} < {} tags; misfire number {}", n, bound, m.count);
    }
    return false;
  }

  std::map<std::string_view, int64_t> perName;
  for (std::string_view name : familyNames) {
    perName[name]++;
  }
  const auto s = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
  bool blocked = false;
  for (const auto& [name, count] : perName) {
    if (count <= s) {
      continue;
    }
    const std::string tag(name);
    log::Printf("tag {} triggered the Tag Rate detector [{} in {}; {} tag names], blocking", tag,
                count, n, perName.size());
    block(tag);
    blocked = true;
    if (client != nullptr && !TaggingDisabled()) {
      sendTagRateEvent(client, host, *settings.clock, "info",
                       "High distinct tag rate detected for " + text::Quote(tag) +
                           ". Tag metrics disabled for that particular tag.");
    }
  }
  if (blocked && !TaggingDisabled()) {
    return true;
  }
  if (!blocked) {
    log::Warnf("too many tag names [{} names for {} tags], disabling tag metrics", perName.size(),
               n);
    SetDisableTagging(true);
  }
  if (client != nullptr) {
    sendTagRateEvent(
        client, host, *settings.clock, "warn",
        "High distinct tag rate detected. Tag metrics disabled. Please contact Brindlemoor for "
        "support.");
  }
  return true;
}

void blockTagFallback(const std::string& name) {
  log::Warnf("cannot blacklist individual tags [{}]; disabling tag metrics", text::Quote(name));
  SetDisableTagging(true);
}

uint64_t tagRateMisfires() {
  std::lock_guard lock(misfires().mu);
  return misfires().count;
}

void resetTagRateMisfires() {
  std::lock_guard lock(misfires().mu);
  misfires().count = 0;
  misfires().lastInfo.reset();
}

}  // namespace bm::dbagent
