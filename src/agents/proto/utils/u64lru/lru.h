// A set of unsigned 64-bit values that remembers the most recently pushed ones and forgets the
// oldest when full: a fixed-capacity u64dllist::List in use order plus a map from value to node.
// The digest queue keeps the query ids it has already registered here.
//
// Nothing locks: the owner serialises every call (the digest queue under its own mutex). After New
// the only allocation is the map's nodes, up to the capacity.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "agents/proto/utils/u64dllist/list.h"
#include "core/base/result.h"

namespace bm::proto::utils::u64lru {

using ElemType = uint64_t;

// Push's status codes.
inline constexpr uint8_t kPushNew = 0;      // new, nothing forgotten
inline constexpr uint8_t kPushPresent = 1;  // already present, now the newest
inline constexpr uint8_t kPushEvicted = 2;  // new, and the oldest value was forgotten

struct PushResult {
  ElemType evicted;  // the forgotten value for kPushEvicted, else 0
  uint8_t status;
};

class Lru {
 public:
  // Makes v the newest value; see the status codes above.
  PushResult Push(ElemType v);
  // Makes a present v the newest value and answers true; answers false and changes nothing when
  // v is not present. Never allocates, so a caller can refresh before it knows whether to Push.
  bool Touch(ElemType v);
  // Forgets v; false when it was not present.
  bool Evict(ElemType v);
  uint32_t Len() const { return list_.Len(); }
  uint32_t Capacity() const { return list_.Capacity(); }
  // The values from the newest to the oldest in decimal, separated by single blanks; empty for an
  // empty set. Allocates. A broken chain is refused with bm::Panic("Get with invalid idx").
  std::string String() const;

 private:
  friend Result<Lru> New(uint32_t size);
  explicit Lru(u64dllist::List list) : list_(std::move(list)) {}

  u64dllist::List list_;
  std::unordered_map<ElemType, u64dllist::IdxType> known_;
};

// A set of at most `size` values. Size 0 is refused with bm::Panic("invalid list capacity"); a size
// whose storage cannot be allocated is answered as an error.
Result<Lru> New(uint32_t size);

}  // namespace bm::proto::utils::u64lru
