#include "core/telemetry/telemetry.h"

#include <bit>
#include <functional>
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

constexpr uint64_t tagOf(uint64_t hash) { return hash & 0xffffffff00000000ULL; }

}  // namespace

size_t PointMap::slotOf(std::string_view name, uint64_t hash) const {
  const size_t mask = index_.size() - 1;
  const uint64_t tag = tagOf(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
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
  index_.assign(slots, kEmpty);
  const size_t mask = slots - 1;
  for (size_t pos = 0; pos < points_.size(); ++pos) {
    const uint64_t hash = hashName(points_[pos].Name);
    size_t i = hash & mask;
    while (index_[i] != kEmpty) {
      i = (i + 1) & mask;
    }
    index_[i] = tagOf(hash) | (pos + 1);
  }
}

void PointMap::reserve(size_t n) {
  points_.reserve(n);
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
