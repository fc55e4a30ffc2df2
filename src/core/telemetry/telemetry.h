// Telemetry records: every producer of metrics hands its points for one second to the aggregator
// sender as one Sample on the `stats` queue; the sender flattens it into Observations to encode it.
// Also the two texts that keep metric names well formed.
//
// A Sample belongs to whoever holds it: the producer builds a fresh one per second and hands it
// over by moving it; from then on the receiver owns it. Observations point into their sample's
// names and are valid only while that sample lives and is not changed. The free functions are
// pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"

namespace bm::telemetry {

// The prefix of the agent's own metric names.
inline constexpr std::string_view kAgentMetricsPrefix = "agents.bm_redis_query.";
// The agent name for metrics: what a program name becomes in the agent's own metric names.
inline constexpr std::string_view kAgentMetricsName = "bm_redis_query";

// One metric point. Type: 'c' an amount of the sample's second, 'd' a running total, 'g' a level,
// 't' a duration in nanoseconds.
struct Specimen {
  std::string Name;
  double Value = 0;
  char Type = 'g';
};

// One point per name, as a map from name to point with an unspecified iteration order. The
// specimens lie contiguously (iteration is a walk over a vector) with an open-addressing index of
// their positions by name; setting a present name replaces its point in place.
//
// A large map hands its emptied buffers on when it is destroyed, and the next map that grows large
// takes them: a producer builds a map of about the same size every second, and reusing the last
// one's memory spares it the growth and the first touch of fresh pages, which cost far more than
// the points themselves. A few buffers are kept at most; small maps never take part.
class PointMap {
 public:
  PointMap() = default;
  PointMap(const PointMap&) = default;
  PointMap& operator=(const PointMap&) = default;
  PointMap(PointMap&&) noexcept = default;
  PointMap& operator=(PointMap&& other) noexcept {
    if (this != &other) {
      recycle();
      points_ = std::move(other.points_);
      tags_ = std::move(other.tags_);
      positions_ = std::move(other.positions_);
    }
    return *this;
  }
  ~PointMap() { recycle(); }

  // Adds the point, or replaces the point of the same name. May allocate (amortised O(1)).
  void set(Specimen s);
  void set(std::string name, double value, char type) {
    set(Specimen{std::move(name), value, type});
  }
  // The point of that name, or null. Valid until the next set or reserve.
  const Specimen* find(std::string_view name) const;

  size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }
  // Room for n points without growing.
  void reserve(size_t n);

  using const_iterator = std::vector<Specimen>::const_iterator;
  const_iterator begin() const { return points_.begin(); }
  const_iterator end() const { return points_.end(); }

 private:
  void rebuildIndex(size_t slots);
  // The slot of that name, or the empty slot where it belongs.
  size_t slotOf(std::string_view name, uint64_t hash) const;
  // Room for at least n points, from a recycled buffer where one fits.
  void growPoints(size_t n);
  // Hands large buffers on for a later map; leaves this one empty.
  void recycle() noexcept;

  std::vector<Specimen> points_;
  // The index by slot: a tag byte from the name's hash (0: empty) and the point's position. A
  // lookup walks the small tag array and reads a position only where the tag matches. Size 0 or a
  // power of two, at most half full.
  std::vector<uint8_t> tags_;
  std::vector<uint32_t> positions_;
};

// One host's points of one second. Move-only: it is handed over, never shared.
struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  PointMap Points;

  Sample() = default;
  Sample(uint64_t host, ts::Ts timestamp, PointMap points = {})
      : Host(host), Timestamp(timestamp), Points(std::move(points)) {}
  Sample(const Sample&) = delete;
  Sample& operator=(const Sample&) = delete;
  Sample(Sample&&) noexcept = default;
  Sample& operator=(Sample&&) noexcept = default;
};

// One flattened point. Name views the sample's specimen name.
struct Observation {
  uint64_t Host = 0;
  std::string_view Name;
  double Value = 0;
  char Type = 0;
  ts::Ts Timestamp = 0;
  double Rate = 0;
};

// One observation per point, in the map's order; Name from the specimen. Allocates the list.
std::vector<Observation> GetObservations(const Sample& s);
// The same into `out`, which is cleared first; reusing it avoids allocating once it is large
// enough.
void GetObservations(const Sample& s, std::vector<Observation>& out);

// One metric-name component from any text: 'a'-'z', '0'-'9' and '?' are kept, 'A'-'Z' are
// lower-cased, and every run of other bytes (punctuation, blanks, '_', '.', each byte of a
// multi-byte character) becomes one '_', except at the start, where it is dropped.
// "--Eth0.1" gives "eth0_1"; "Hello World!" gives "hello_world_"; "_" gives "".
std::string ScrubMetricNameComponent(std::string_view in);

// The text with each maximal run of ASCII digits replaced by one '?': "a1b22" gives "a?b?".
std::string DigestNumbers(std::string_view in);

}  // namespace bm::telemetry
