#include "agents/queryagent/filter/audit_first/audit_first.h"

#include <string_view>

#include "core/ident/ident.h"

namespace bm::queryagent::filter::audit_first {
namespace {

constexpr uint32_t kHour = 3600;

}  // namespace

Result AuditFirst::Check(bm::Time now, const Event& e, Result r) {
  const uint64_t id = e.QueryID();
  const std::string_view user = e.User();
  key_.resize(8);
  for (int i = 0; i < 8; i++) {
    key_[i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  }
  key_.insert(key_.end(), user.begin(), user.end());
  const uint64_t key = ident::IDFromBytes(key_);
  const uint32_t now32 = unixSeconds32(now);
  const uint32_t prev = sketch_.LookupAndUpdate(key, now32);
  if (static_cast<uint32_t>(now32 - prev) < kHour) {
    return r;
  }
  return r | kSample | kImportant | kAuditMarker;
}

bm::Result<std::shared_ptr<AuditFirst>> New(int64_t slots) {
  auto sketch = stats::sketch::lastseen32::NewSketch(slots);
  if (!sketch) {
    return Err(sketch.error());
  }
  return std::make_shared<AuditFirst>(std::move(*sketch));
}

}  // namespace bm::queryagent::filter::audit_first
