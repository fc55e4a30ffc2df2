#include "agents/proto/utils/u64dllist/list.h"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

#include "core/base/panic.h"

namespace bm::proto::utils::u64dllist {

Result<List> New(IdxType capacity) {
  if (capacity == 0) {
    throw Panic("invalid list capacity");
  }
  List l;
  try {
    l.node_.resize(capacity);
    l.freelist_.resize(capacity);
  } catch (const std::bad_alloc&) {
    return Err(fmt::format("list capacity {}: out of memory", capacity));
  } catch (const std::length_error&) {
    return Err(fmt::format("list capacity {}: out of memory", capacity));
  }
  l.capacity_ = capacity;
  l.Init();
  return l;
}

void List::Init() {
  for (IdxType i = 0; i < capacity_; i++) {
    node_[i] = tnode{};
    freelist_[i] = i;
  }
  first_idx_ = kNoIdx;
  length_ = 0;
}

IdxType List::PushBack(ElemType v) {
  if (length_ == capacity_) {
    throw Panic("PushBack on a full list");
  }
  IdxType i = freelist_[length_];
  tnode& n = node_[i];
  n.val = v;
  length_++;
  if (first_idx_ == kNoIdx) {
    n.prev = i;
    n.next = i;
    first_idx_ = i;
  } else {
    IdxType f = first_idx_;
    IdxType b = node_[f].prev;
    n.prev = b;
    n.next = f;
    node_[b].next = i;
    node_[f].prev = i;
  }
  return i;
}

ForceBackResult List::ForceBack(ElemType v) {
  if (length_ == capacity_) {
    IdxType e = first_idx_;
    ElemType w = Remove(e);
    return {PushBack(v), e, w};
  }
  return {PushBack(v), kNoIdx, 0};
}

void List::MoveToBack(IdxType i) {
  if (!InUse(i)) {
    throw Panic("MoveToBack and item not present");
  }
  IdxType f = first_idx_;
  IdxType b = node_[f].prev;
  if (i == b) {
    return;
  }
  if (i == f) {
    first_idx_ = node_[f].next;
    return;
  }
  tnode& n = node_[i];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
  n.next = f;
  n.prev = b;
  node_[f].prev = i;
  node_[b].next = i;
}

ElemType List::Remove(IdxType i) {
  if (length_ == 0 || !InUse(i)) {
    throw Panic("Remove and item not present");
  }
  length_--;
  freelist_[length_] = i;
  tnode& n = node_[i];
  if (length_ > 0) {
    if (i == first_idx_) {
      first_idx_ = n.next;
    }
    node_[n.next].prev = n.prev;
    node_[n.prev].next = n.next;
  } else {
    first_idx_ = kNoIdx;
  }
  n.next = kNoIdx;
  n.prev = kNoIdx;
  return n.val;
}

ElemType List::Get(IdxType i) const {
  if (!InUse(i)) {
    throw Panic("Get with invalid idx");
  }
  return node_[i].val;
}

}  // namespace bm::proto::utils::u64dllist
