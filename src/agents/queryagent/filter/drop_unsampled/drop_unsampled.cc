#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"

namespace bm::queryagent::filter::drop_unsampled {

Result DropUnsampledFilter::Check(bm::Time, const Event&, Result r) {
  return r.Sample() ? r : r | kDrop;
}

}  // namespace bm::queryagent::filter::drop_unsampled
