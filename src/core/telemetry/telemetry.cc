#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/base/mutex.h"

namespace bm::telemetry {

namespace {

uint64_t hashName(std::string_view name) {
  // std::hash of a string_view is a good 64-bit hash; the mixing step spreads its low bits,
  // which pick the slot, and its high bits, which give the tag.
  uint64_t h = std::hash<std::string_view>{}(name);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

constexpr uint8_t tagOf(uint64_t hash) {
  const auto tag = static_cast<uint8_t>(hash >> 56);
  return tag == 0 ? 1 : tag;
}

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

  bm::Mutex mu_;
  std::vector<std::vector<Specimen>> points_;
  std::vector<std::vector<uint8_t>> tags_;
  std::vector<std::vector<uint32_t>> positions_;
};

template <>
std::vector<std::vector<Specimen>>& Recycler::kept<Specimen>() {
  return points_;
}
template <>
std::vector<std::vector<uint8_t>>& Recycler::kept<uint8_t>() {
  return tags_;
}
template <>
std::vector<std::vector<uint32_t>>& Recycler::kept<uint32_t>() {
  return positions_;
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

// Keeps a buffer, in place of the smallest kept one when all places are taken.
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

template <class T>
void giveIfLarge(std::vector<T>& v, size_t large) noexcept {
  if (v.capacity() >= large) {
    v.clear();
    recycler().give(std::move(v));
  }
  v = {};
}

}  // namespace

void PointMap::recycle() noexcept {
  giveIfLarge(points_, kRecyclePoints);
  giveIfLarge(tags_, kRecycleSlots);
  giveIfLarge(positions_, kRecycleSlots);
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
  const size_t mask = tags_.size() - 1;
  const uint8_t tag = tagOf(hash);
  const uint8_t* tags = tags_.data();
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint8_t t = tags[i];
    if (t == 0 || (t == tag && points_[positions_[i]].Name == name)) {
      return i;
    }
  }
}

void PointMap::rebuildIndex(size_t slots) {
  tags_.clear();
  if (slots >= kRecycleSlots) {
    // A recycled index is used whole: a larger one only means shorter probes, and the map is
    // likely to grow into it.
    if (tags_.capacity() < slots) {
      tags_ = recycler().take<uint8_t>(slots);
    }
    if (positions_.capacity() < slots) {
      positions_ = recycler().take<uint32_t>(slots);
    }
    slots = std::max(slots, std::bit_floor(std::min(tags_.capacity(), positions_.capacity())));
  }
  tags_.assign(slots, 0);
  positions_.resize(slots);
  const size_t mask = slots - 1;
  for (size_t pos = 0; pos < points_.size(); ++pos) {
    const uint64_t hash = hashName(points_[pos].Name);
    size_t i = hash & mask;
    while (tags_[i] != 0) {
      i = (i + 1) & mask;
    }
    tags_[i] = tagOf(hash);
    positions_[i] = static_cast<uint32_t>(pos);
  }
}

void PointMap::reserve(size_t n) {
  growPoints(n);
  const size_t want = std::bit_ceil(n < 4 ? size_t{8} : 2 * n);
  if (want > tags_.size()) {
    rebuildIndex(want);
  }
}

void PointMap::set(Specimen s) {
  if (2 * (points_.size() + 1) > tags_.size()) {
    rebuildIndex(tags_.empty() ? 16 : 2 * tags_.size());
  }
  const uint64_t hash = hashName(s.Name);
  const size_t i = slotOf(s.Name, hash);
  if (tags_[i] != 0) {
    points_[positions_[i]] = std::move(s);
    return;
  }
  if (points_.size() == points_.capacity()) {
    growPoints(std::max<size_t>(16, 2 * points_.size()));
  }
  tags_[i] = tagOf(hash);
  positions_[i] = static_cast<uint32_t>(points_.size());
  points_.push_back(std::move(s));
}

const Specimen* PointMap::find(std::string_view name) const {
  if (tags_.empty()) {
    return nullptr;
  }
  const size_t i = slotOf(name, hashName(name));
  return tags_[i] == 0 ? nullptr : &points_[positions_[i]];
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
