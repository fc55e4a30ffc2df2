// The aggregator senders: each drains the `stats` queue on its own task and delivers every point to
// the local aggregator, until `stats` is closed. SendToAggregator writes text lines in datagrams;
// SendFramesToAggregator writes binary frames, as a byte stream over a Unix socket or as datagrams
// paced over the first 725 ms of each second.
//
// A sender owns its client, its counters and its buffers; it reuses one buffer and one observation
// vector for every sample. Samples belong to the sender once received. Every 600 s, and once at the
// end, it writes a statistics line through its logger (null: silent); at the end it closes the
// client and then `done`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/client.h"
#include "core/base/chan.h"
#include "core/base/done.h"
#include "core/base/time.h"
#include "core/polytick/tick_clock.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"

namespace bm::aggregator {

inline constexpr size_t kTextBufferSize = 1016;
// A text datagram is sent once it holds more than this many bytes.
inline constexpr size_t kTextDatagramFill = 507;
inline constexpr size_t kPacketFrameLimit = 508;
inline constexpr size_t kStreamFrameLimit = 7735;
inline constexpr size_t kFrameHeaderSize = 16;
inline constexpr size_t kMaxMetricNameLength = 255;
inline constexpr Duration kReportPeriod = 600 * kSecond;

struct SenderOptions {
  polytick::TickClock* clock = nullptr;  // null: the real clock
  Duration timeout = 5 * kSecond;        // the Unix client's time-out, and the hold-off after one
};

// Text lines over UDP. A stream client throws the Panic "plain over unix socket not yet
// supported".
void SendToAggregator(Chan<telemetry::Sample>& stats, Done* done, const std::string& address,
                      std::string_view name, const log::Logger* logger,
                      const SenderOptions& opts = {});

// Binary frames: the stream form on a stream client, the paced datagram form on a packet client.
void SendFramesToAggregator(Chan<telemetry::Sample>& stats, Done* done, const std::string& address,
                            std::string_view name, const log::Logger* logger,
                            const SenderOptions& opts = {});

// ---- encoders (pure; any thread) ----

// Encodes observations from the front of `obs` into one frame in `buf` (its size is the frame
// limit) while the frame stays within it. Answers how many were taken and sets `len`; 0 when not
// even the first fits (a name over 255 bytes never fits).
size_t encodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::span<uint8_t> buf,
                                size_t& len);

// Appends the text line of one observation, without a line feed: "[host ]name value type", the
// value in the shortest plain decimal ('t' in microseconds followed by "us"). Any other type code
// throws the Panic "unimplemented type" followed by the code.
void appendObservationLine(std::string& out, const telemetry::Observation& o);
// The shortest plain decimal that reads back to x; "NaN", "+Inf", "-Inf".
void appendPlainFloat(std::string& out, double x);

// ---- the pacing of the datagram form (exposed for tests) ----

// Spreads the samples of the current second over its first 725 ms, in 29 ms ticks. Not
// thread-safe: it belongs to the sender's loop.
class Pacer {
 public:
  static constexpr int64_t kWindowNs = 725'000'000;
  static constexpr int64_t kTickNs = 29'000'000;

  // Called for each sample that goes out, with its number of points (the self metric included).
  using SendFn = std::function<void(telemetry::Sample&, size_t points)>;
  explicit Pacer(SendFn send) : send_(std::move(send)) {}

  void onReceipt(telemetry::Sample s, size_t points, Time now);
  void onTick(Time now);
  void pace(bool force, int64_t elapsed_ns);
  // Sends everything queued, in order, and sets `sent` to 0.
  void flush();

  double average() const { return average_; }
  int64_t count() const { return count_; }
  int64_t sent() const { return sent_; }
  size_t queued() const { return queue_.size() - head_; }
  void setAverage(double a) { average_ = a; }

 private:
  struct Queued {
    telemetry::Sample sample;
    size_t points;
  };
  void sendFront();

  SendFn send_;
  std::vector<Queued> queue_;  // a FIFO from head_; emptied in place so it keeps its capacity
  size_t head_ = 0;
  double average_ = 100.0;
  int64_t count_ = 0;
  int64_t sent_ = 0;
};

}  // namespace bm::aggregator
