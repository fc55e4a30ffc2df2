// A doubly linked, circular list of unsigned 64-bit values held in two arrays of fixed capacity.
// A node is addressed by its array index, which stays valid until the node is removed. The front
// is the oldest node, the back the newest; the connection table keeps its connections in use order
// here, so MoveToBack runs on every captured segment.
//
// Nothing locks: the owner serialises every call (the connection table under the sniffer mutex).
// After New no operation allocates, and every operation takes constant time.
//
// Misuse by the caller (removing a free slot, a broken chain) is refused with bm::Panic carrying
// the list's fixed text; a refused call leaves the list as it was.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/result.h"

namespace bm::proto::utils::u64dllist {

using ElemType = uint64_t;
using IdxType = uint32_t;

// The index that means "no node".
inline constexpr IdxType kNoIdx = 0xFFFFFFFF;

// One array slot. A slot whose next is kNoIdx is free.
// NOLINTNEXTLINE(readability-identifier-naming): the name the rest of the agent uses
struct tnode {
  ElemType val = 0;
  IdxType prev = kNoIdx;
  IdxType next = kNoIdx;
};

// The three parts of ForceBack's answer.
struct ForceBackResult {
  IdxType idx;         // the new back node
  IdxType evictedIdx;  // the removed front node, or kNoIdx when nothing was evicted
  ElemType evicted;    // the removed front's value, or 0
};

class List {
 public:
  // Every slot free, the free list in index order, the list empty. O(capacity).
  void Init();

  bool IsFull() const { return length_ == capacity_; }

  // Links a new back node holding v and returns its index: the free slot at position Len() of the
  // free list, so the slot freed last is reused first. Refused when the list is full.
  IdxType PushBack(ElemType v);

  // As PushBack, but when the list is full the front node is removed first (its slot is the one
  // reused).
  ForceBackResult ForceBack(ElemType v);

  // Makes the node at i the newest. The back is left alone; the front only rotates the circle.
  // Refused for a slot that is not in use.
  void MoveToBack(IdxType i);

  // Unlinks the node at i and returns its value. Refused ("Remove and item not present") for a
  // free slot, an index outside the arrays or an empty list.
  ElemType Remove(IdxType i);

  // The value of the node at i. Refused ("Get with invalid idx") for a slot not in use.
  ElemType Get(IdxType i) const;

  IdxType Len() const { return length_; }
  IdxType Capacity() const { return capacity_; }
  // The oldest node, or kNoIdx when empty.
  IdxType Front() const { return first_idx_; }
  // The newest node, or kNoIdx when empty.
  IdxType Back() const { return length_ == 0 ? kNoIdx : node_[first_idx_].prev; }
  // Whether slot i is in use (false for an index outside the arrays).
  bool InUse(IdxType i) const { return i < capacity_ && node_[i].next != kNoIdx; }
  // The neighbours of a node in use, in the circle (the next of the back is the front).
  IdxType Next(IdxType i) const { return node_[i].next; }
  IdxType Prev(IdxType i) const { return node_[i].prev; }

 private:
  friend Result<List> New(IdxType capacity);
  List() = default;

  std::vector<tnode> node_;
  std::vector<IdxType> freelist_;
  IdxType first_idx_ = kNoIdx;
  IdxType length_ = 0;
  IdxType capacity_ = 0;
};

// A list of `capacity` slots. Capacity 0 is refused with bm::Panic("invalid list capacity"); a
// capacity whose arrays cannot be allocated is answered as an error (a huge `max-conn` must not
// crash the agent). Allocates 20 bytes per slot.
Result<List> New(IdxType capacity);

}  // namespace bm::proto::utils::u64dllist
