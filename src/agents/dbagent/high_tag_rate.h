// The metrics task's reaction to a high rate of distinct tag values: block the tag names that
// hold too many of the tracked tag families, or switch tag metrics off altogether, and tell the
// hosted API. Also the blocking rule the metrics task uses when it is given none.
//
// Runs on the metrics task. The misfire count and the time of the last misfire INFO line are
// process-wide, under a mutex of their own. API events are sent from a short thread of their own
// (the call may take up to the client's time-out); their failures are logged there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-client/api_client.h"
#include "core/base/time.h"
#include "core/digest/digest.h"

namespace bm::dbagent {

// Stops tracking the tag name.
using TagBlocker = std::function<void(const std::string& name)>;

struct TagRateSettings {
  double maxAvgDigestRate = 10.0;  // `max-avg-digest-rate`
  const Clock* clock = &systemClock();
};

// The names of the tracked tag families, one entry per family. Answers true when it changed what
// is tracked (blocked a name or switched tagging off), false for a misfire (fewer families than
// ten times `max-avg-digest-rate`), which changes nothing.
bool handleHighTagRateOfNames(const std::vector<std::string_view>& familyNames,
                              const TagBlocker& block, uint64_t host,
                              const std::shared_ptr<api_client::Client>& client,
                              const TagRateSettings& settings = {});

namespace detail {
inline const digest::Tag& tagKey(const digest::Tag& t) { return t; }
template <class V>
const digest::Tag& tagKey(const std::pair<const digest::Tag, V>& kv) {
  return kv.first;
}
}  // namespace detail

// The same over the tag families themselves: a list of Tag keys, or a map keyed by Tag.
template <class Families>
bool handleHighTagRate(const Families& families, const TagBlocker& block, uint64_t host,
                       const std::shared_ptr<api_client::Client>& client,
                       const TagRateSettings& settings = {}) {
  std::vector<std::string_view> names;
  names.reserve(families.size());
  for (const auto& f : families) {
    names.emplace_back(detail::tagKey(f).Name);
  }
  return handleHighTagRateOfNames(names, block, host, client, settings);
}

// The blocking rule without a way to block one name: logs "cannot blacklist individual tags
// [%q]; disabling tag metrics" and switches tagging off.
void blockTagFallback(const std::string& name);

// The process-wide misfire count, and a fresh start of it (tests).
uint64_t tagRateMisfires();
void resetTagRateMisfires();

}  // namespace bm::dbagent
