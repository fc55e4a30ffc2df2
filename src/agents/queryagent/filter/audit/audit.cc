#include "agents/queryagent/filter/audit/audit.h"

namespace bm::queryagent::filter::audit {
namespace {

constexpr int64_t kSampledSlots = 128;

}  // namespace

Result AuditFilter::Check(bm::Time now, const Event& e, Result r) {
  const uint64_t id = e.QueryID();
  if (!audited_.contains(id)) {
    if (!pattern_.MatchString(e.Text())) {
      return r;
    }
    audited_.insert(id);
  }
  const uint32_t now32 = unixSeconds32(now);
  if (sampled_.Lookup(id) >= now32) {
    return r | kImportant | kAuditMarker | kRateLimited;
  }
  (void)sampled_.Update(id, now32);  // whether every slot was taken does not matter here
  return r | kSample | kImportant | kAuditMarker;
}

bm::Result<FilterPtr> New(std::string_view pattern) {
  auto re = regex::Regexp::Compile(pattern);
  if (!re) {
    return Err("Invalid audit pattern: " + re.error().text());
  }
  auto sketch = stats::sketch::lastseen32::NewSketch(kSampledSlots);
  if (!sketch) {
    return Err(sketch.error());
  }
  return FilterPtr(std::make_shared<AuditFilter>(std::move(*re), std::move(*sketch)));
}

}  // namespace bm::queryagent::filter::audit
