#pragma once
// The outcome of one query event in the sample-selection task, as the sample
// and digest counter counts it. The enumerator names are the counter names.

#include <cstdint>
#include <string_view>

namespace bm::dbagent {

enum class SampleDigestState : std::uint8_t {
  samples_sent = 0,         // a sample was put on the samples queue
  samples_failedsend = 1,   // the samples queue was full, the sample was dropped
  samples_audit = 2,        // the filter chain answered Audit
  samples_important = 3,    // the filter chain answered Important
  samples_ratelimited = 4,  // the filter chain answered RateLimited
  samples_dropped = 5,      // the filter chain answered Drop
  digests_sent = 6,         // the digest queue took a digest it had not seen
  digests_discarded = 7,    // the digest queue was full
};

inline constexpr int kSampleDigestStates = 8;

// What travels to the counter: a run of events in a row with the same outcome code. A busy
// server gives long runs (most events are dropped by the filter chain), so the counter takes a
// batch of events' outcomes in a few items. A single code converts to a run of one.
struct SampleDigestCodes {
  SampleDigestCodes() = default;
  SampleDigestCodes(SampleDigestState s, uint32_t n = 1)  // NOLINT(google-explicit-constructor)
      : state(s), count(n) {}

  SampleDigestState state = SampleDigestState::samples_sent;
  uint32_t count = 1;

  friend bool operator==(const SampleDigestCodes&, const SampleDigestCodes&) = default;
};

// The counter name of a state; "" for a code outside the table.
constexpr std::string_view sampleDigestStateName(SampleDigestState s) {
  switch (s) {
    case SampleDigestState::samples_sent:
      return "samples_sent";
    case SampleDigestState::samples_failedsend:
      return "samples_failedsend";
    case SampleDigestState::samples_audit:
      return "samples_audit";
    case SampleDigestState::samples_important:
      return "samples_important";
    case SampleDigestState::samples_ratelimited:
      return "samples_ratelimited";
    case SampleDigestState::samples_dropped:
      return "samples_dropped";
    case SampleDigestState::digests_sent:
      return "digests_sent";
    case SampleDigestState::digests_discarded:
      return "digests_discarded";
  }
  return "";
}

}  // namespace bm::dbagent
