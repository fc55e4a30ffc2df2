#include "agents/proto/utils/u64lru/lru.h"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

namespace bm::proto::utils::u64lru {

Result<Lru> New(uint32_t size) {
  auto list = u64dllist::New(size);
  if (!list) {
    return Err(list.error());
  }
  Lru l(std::move(*list));
  try {
    l.known_.reserve(size);
  } catch (const std::bad_alloc&) {
    return Err(fmt::format("list capacity {}: out of memory", size));
  } catch (const std::length_error&) {
    return Err(fmt::format("list capacity {}: out of memory", size));
  }
  return l;
}

PushResult Lru::Push(ElemType v) {
  auto it = known_.find(v);
  if (it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, kPushPresent};
  }
  // Insert the map entry first, so that an allocation failure leaves the set unchanged.
  auto [slot, inserted] = known_.emplace(v, u64dllist::kNoIdx);
  (void)inserted;
  u64dllist::ForceBackResult r = list_.ForceBack(v);
  slot->second = r.idx;
  if (r.evictedIdx == u64dllist::kNoIdx) {
    return {0, kPushNew};
  }
  known_.erase(r.evicted);
  return {r.evicted, kPushEvicted};
}

bool Lru::Touch(ElemType v) {
  auto it = known_.find(v);
  if (it == known_.end()) {
    return false;
  }
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(ElemType v) {
  auto it = known_.find(v);
  if (it == known_.end()) {
    return false;
  }
  u64dllist::IdxType i = it->second;
  known_.erase(it);
  list_.Remove(i);
  return true;
}

std::string Lru::String() const {
  std::string out;
  if (list_.Len() == 0) {
    return out;
  }
  u64dllist::IdxType front = list_.Front();
  u64dllist::IdxType i = list_.Back();
  // Bounded by the length so that a broken chain cannot loop for ever.
  for (uint32_t n = 0; n < list_.Len(); n++) {
    ElemType v = list_.Get(i);
    if (!out.empty()) {
      out.push_back(' ');
    }
    fmt::format_to(std::back_inserter(out), "{}", v);
    if (i == front) {
      break;
    }
    i = list_.Prev(i);
  }
  return out;
}

}  // namespace bm::proto::utils::u64lru
