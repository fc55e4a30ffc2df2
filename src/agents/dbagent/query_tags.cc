#include "agents/dbagent/query_tags.h"

#include <atomic>
#include <mutex>

#include "core/base/mutex.h"

namespace bm::dbagent {
namespace {

struct TagSets {
  bm::Mutex mu;
  std::shared_ptr<const TagNameSet> allowed = std::make_shared<const TagNameSet>();
  std::shared_ptr<const TagNameSet> denied = std::make_shared<const TagNameSet>();
};

// Never destroyed: tasks may still read the sets while the process ends.
TagSets& sets() {
  static auto* s = new TagSets;
  return *s;
}

std::atomic<bool> disable_tagging{false};

}  // namespace

void SetAllowedTagNames(const std::vector<std::string>& names) {
  auto fresh = std::make_shared<const TagNameSet>(names.begin(), names.end());
  std::lock_guard lock(sets().mu);
  sets().allowed = std::move(fresh);
}

void SetDeniedTagNames(const std::vector<std::string>& names) {
  auto fresh = std::make_shared<const TagNameSet>(names.begin(), names.end());
  std::lock_guard lock(sets().mu);
  sets().denied = std::move(fresh);
}

std::shared_ptr<const TagNameSet> AllowedTagNames() {
  std::lock_guard lock(sets().mu);
  return sets().allowed;
}

std::shared_ptr<const TagNameSet> DeniedTagNames() {
  std::lock_guard lock(sets().mu);
  return sets().denied;
}

bool TagNameTaken(const TagNameSet& allowed, const TagNameSet& denied, std::string_view key) {
  if (!allowed.empty()) {
    return allowed.contains(key);
  }
  return !denied.contains(key);
}

void SetDisableTagging(bool on) { disable_tagging.store(on, std::memory_order_relaxed); }

bool TaggingDisabled() { return disable_tagging.load(std::memory_order_relaxed); }

}  // namespace bm::dbagent
