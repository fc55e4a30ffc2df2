#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>

namespace bm::telemetry {

namespace {

uint64_t hashName(std::string_view name) {
  // std::hash of a string_view is a good 64-bit hash; the mixing step spreads its low bits,
  // which pick the slot, and its high bits, which are kept as a tag.
  uint64_t h = std::hash<std::string_view>{}(name);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// A slot keeps the hash's high half as a tag; the home slot comes from the tag too, so the index
// can be rebuilt from the slots alone, without hashing every name again.
constexpr uint64_t tagOf(uint64_t hash) { return hash & 0xffffffff00000000ULL; }
constexpr size_t homeOf(uint64_t tagged, size_t mask) { return (tagged >> 32) & mask; }

// Buffers of maps that were at least this large are recycled.
constexpr size_t kRecyclePoints = 4096;
constexpr size_t kRecycleSlots = 2 * kRecyclePoints;
// How many buffers of each kind are kept: the map being built and the one being sent.
constexpr size_t kRecycleKeep = 2;

// Emptied buffers of large maps, handed from the thread that drops a map to the thread that builds
// the next one. Never destroyed, so maps that outlive static destruction can still recycle.
class Recycler {
 public:
  template <class T>
  std::vector<T> take(size_t need);
  template <class T>
  void give(std::vector<T>&& v) noexcept;

 private:
  template <class T>
  std::vector<std::vector<T>>& kept();

  std::mutex mu_;
  std::vector<std::vector<Specimen>> points_;
  std::vector<std::vector<uint64_t>> index_;
};

template <>
std::vector<std::vector<Specimen>>& Recycler::kept<Specimen>() {
  return points_;
}
template <>
std::vector<std::vector<uint64_t>>& Recycler::kept<uint64_t>() {
  return index_;
}

// The smallest kept buffer with room for `need`, or an empty vector.
template <class T>
std::vector<T> Recycler::take(size_t need) {
  std::lock_guard lock(mu_);
  auto& kept = this->kept<T>();
  auto best = kept.end();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->capacity() >= need && (best == kept.end() || it->capacity() < best->capacity())) {
      best = it;
    }
  }
  if (best == kept.end()) {
    return {};
  }
  std::vector<T> out = std::move(*best);
  kept.erase(best);
  return out;
}

// Keeps an empty buffer, in place of the smallest kept one when all places are taken.
template <class T>
void Recycler::give(std::vector<T>&& v) noexcept {
  try {
    std::lock_guard lock(mu_);
    auto& kept = this->kept<T>();
    if (kept.size() < kRecycleKeep) {
      kept.reserve(kRecycleKeep);
      kept.push_back(std::move(v));
      return;
    }
    auto smallest = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.capacity() < b.capacity();
    });
    if (smallest->capacity() < v.capacity()) {
      std::swap(*smallest, v);
    }
  } catch (...) {
    // No lock: the buffer is simply freed.
  }
}

Recycler& recycler() {
  static auto* r = new Recycler;
  return *r;
}

}  // namespace

void PointMap::recycle() noexcept {
  if (points_.capacity() >= kRecyclePoints) {
    points_.clear();
    recycler().give(std::move(points_));
  }
  if (index_.capacity() >= kRecycleSlots) {
    recycler().give(std::move(index_));
  }
  points_ = {};
  index_ = {};
}

void PointMap::growPoints(size_t n) {
  if (n <= points_.capacity()) {
    return;
  }
  if (n >= kRecyclePoints) {
    std::vector<Specimen> room = recycler().take<Specimen>(n);
    if (room.capacity() >= n) {
      room.insert(room.end(), std::make_move_iterator(points_.begin()),
                  std::make_move_iterator(points_.end()));
      points_.swap(room);
      return;
    }
  }
  points_.reserve(n);
}

size_t PointMap::slotOf(std::string_view name, uint64_t hash) const {
  const size_t mask = index_.size() - 1;
  const uint64_t tag = tagOf(hash);
  for (size_t i = homeOf(hash, mask);; i = (i + 1) & mask) {
    const uint64_t slot = index_[i];
    if (slot == kEmpty) {
      return i;
    }
    if ((slot & 0xffffffff00000000ULL) == tag &&
        points_[static_cast<uint32_t>(slot) - 1].Name == name) {
      return i;
    }
  }
}

void PointMap::rebuildIndex(size_t slots) {
  std::vector<uint64_t> old;
  old.swap(index_);
  if (slots >= kRecycleSlots) {
    // A recycled index is used whole: a larger one only means shorter probes, and the map is
    // likely to grow into it.
    index_ = recycler().take<uint64_t>(slots);
    slots = std::max(slots, std::bit_floor(index_.capacity()));
  }
  index_.assign(slots, kEmpty);
  const size_t mask = slots - 1;
  for (const uint64_t slot : old) {
    if (slot == kEmpty) {
      continue;
    }
    size_t i = homeOf(slot, mask);
    while (index_[i] != kEmpty) {
      i = (i + 1) & mask;
    }
    index_[i] = slot;
  }
}

void PointMap::reserve(size_t n) {
  growPoints(n);
  const size_t want = std::bit_ceil(n < 4 ? size_t{8} : 2 * n);
  if (want > index_.size()) {
    rebuildIndex(want);
  }
}

void PointMap::set(Specimen s) {
  if (2 * (points_.size() + 1) > index_.size()) {
    rebuildIndex(index_.empty() ? 16 : 2 * index_.size());
  }
  const uint64_t hash = hashName(s.Name);
  const size_t i = slotOf(s.Name, hash);
  if (index_[i] != kEmpty) {
    points_[static_cast<uint32_t>(index_[i]) - 1] = std::move(s);
    return;
  }
  if (points_.size() == points_.capacity()) {
    growPoints(std::max<size_t>(16, 2 * points_.size()));
  }
  points_.push_back(std::move(s));
  index_[i] = tagOf(hash) | points_.size();
}

const Specimen* PointMap::find(std::string_view name) const {
  if (index_.empty()) {
    return nullptr;
  }
  const size_t i = slotOf(name, hashName(name));
  return index_[i] == kEmpty ? nullptr : &points_[static_cast<uint32_t>(index_[i]) - 1];
}

void GetObservations(const Sample& s, std::vector<Observation>& out) {
  out.clear();
  out.reserve(s.Points.size());
  for (const Specimen& p : s.Points) {
    out.push_back(Observation{s.Host, p.Name, p.Value, p.Type, s.Timestamp, 0});
  }
}

std::vector<Observation> GetObservations(const Sample& s) {
  std::vector<Observation> out;
  GetObservations(s, out);
  return out;
}

std::string ScrubMetricNameComponent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(ch);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool in_digits = false;
  for (char ch : in) {
    const bool digit = ch >= '0' && ch <= '9';
    if (!digit) {
      out.push_back(ch);
    } else if (!in_digits) {
      out.push_back('?');
    }
    in_digits = digit;
  }
  return out;
}

}  // namespace bm::telemetry
