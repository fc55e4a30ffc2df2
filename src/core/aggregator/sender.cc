#include "core/aggregator/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include "core/base/panic.h"
#include "core/text/float.h"

namespace bm::aggregator {

using telemetry::Observation;
using telemetry::Sample;

namespace {

void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putBe32(uint8_t* p, uint32_t v) {
  putBe16(p, static_cast<uint16_t>(v >> 16));
  putBe16(p + 2, static_cast<uint16_t>(v));
}
void putBe64(uint8_t* p, uint64_t v) {
  putBe32(p, static_cast<uint32_t>(v >> 32));
  putBe32(p + 4, static_cast<uint32_t>(v));
}

std::string_view bytesOf(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// What every form shares: the client, the counters, the self metric and the observation vector.
class SenderCore {
 public:
  SenderCore(std::unique_ptr<Client> client, std::string_view prefix, std::string_view name,
             const log::Logger* logger, polytick::TickClock& clock)
      : client_(std::move(client)), prefix_(prefix), logger_(logger), clock_(clock) {
    const std::string scrubbed = telemetry::ScrubMetricNameComponent(name);
    if (!name.empty()) {
      self_name_ = "agents." + scrubbed + ".metrics_sent.count";
    }
  }

  Client& client() { return *client_; }
  polytick::TickClock& clock() { return clock_; }

  // The sample's points once the self metric is in.
  size_t pointsWithSelf(const Sample& s) const {
    const size_t n = s.Points.size();
    if (n == 0 || self_name_.empty()) {
      return n;
    }
    return s.Points.find(self_name_) != nullptr ? n : n + 1;
  }

  // Flattens the sample with the self metric into obs_. With `limit_names`, observations whose
  // names cannot be framed are dropped and counted.
  std::vector<Observation>& flatten(const Sample& s, bool limit_names) {
    telemetry::GetObservations(s, obs_);
    if (!obs_.empty() && !self_name_.empty()) {
      // The self metric replaces a point of the same name; it views our own name, so putting it
      // in costs no allocation.
      const double before = static_cast<double>(obs_.size());
      auto it = std::find_if(obs_.begin(), obs_.end(),
                             [&](const Observation& o) { return o.Name == self_name_; });
      if (it != obs_.end()) {
        it->Name = self_name_;
        it->Value = before;
        it->Type = 'c';
      } else {
        obs_.push_back(Observation{s.Host, self_name_, before, 'c', s.Timestamp, 0});
      }
    }
    if (limit_names) {
      size_t kept = 0;
      for (size_t i = 0; i < obs_.size(); ++i) {
        if (obs_[i].Name.size() > kMaxMetricNameLength) {
          ++dropped_;
          last_error_ = fmt::format("metric name too long ({} bytes)", obs_[i].Name.size());
          continue;
        }
        obs_[kept++] = obs_[i];
      }
      obs_.resize(kept);
    }
    return obs_;
  }

  void countDropped(uint64_t n) { dropped_ += n; }

  // Writes the sample as frames of at most buf.size() bytes. A failed or short frame resets the
  // client and is counted; nothing is resent. With `stop_on_timeout`, a write that timed out
  // drops (and counts) the rest of the sample, and the answer is true.
  bool writeFrames(const Sample& s, std::vector<uint8_t>& buf, bool stop_on_timeout) {
    std::vector<Observation>& obs = flatten(s, true);
    size_t i = 0;
    while (i < obs.size()) {
      size_t len = 0;
      const size_t taken = encodeObservationsBinbuf(std::span(obs).subspan(i), std::span(buf), len);
      if (taken == 0) {
        keepError("encodeObservationsBinbuf returned 0");
        break;
      }
      addMetrics(taken);
      addWrite(len);
      WriteResult r = client_->Write(bytesOf(buf.data(), len));
      if (!r.ok()) {
        client_->Reset();
        recordError(r.err.error().text());
      } else if (r.n < len) {
        client_->Reset();
        recordError(fmt::format(
            "error sending frame ({} obs {} bytes) to aggregator: sent {} bytes", taken, len, r.n));
      }
      i += taken;
      if (r.timed_out && stop_on_timeout) {
        countDropped(obs.size() - i);
        return true;
      }
    }
    return false;
  }

  void recordError(std::string text) {
    ++cnt_write_errors_;
    last_error_ = std::move(text);
  }
  void keepError(std::string text) { last_error_ = std::move(text); }
  void addMetrics(uint64_t n) { cnt_metrics_ += n; }
  void addWrite(uint64_t bytes) {
    cnt_bytes_ += bytes;
    ++cnt_writes_;
  }

  void report(bool exiting) {
    if (logger_ != nullptr) {
      const std::string addr = client_->Addr();
      logger_->Printf(
          "{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})",
          prefix_, addr, exiting ? " (exiting)" : "", cnt_metrics_, cnt_bytes_, cnt_writes_,
          cnt_write_errors_, last_error_ ? std::string_view(*last_error_) : "<nil>");
      if (dropped_ != 0) {
        logger_->Printf("{}({}): dropped {} metrics", prefix_, addr, dropped_);
      }
    }
    cnt_metrics_ = cnt_bytes_ = cnt_writes_ = cnt_write_errors_ = dropped_ = 0;
    last_error_.reset();
  }

  // Waits for samples, the report timer and (when set) the tick, until `stats` is closed and
  // drained. `on_sample` gets each sample; `on_tick` runs at each tick deadline, missed ticks
  // skipped.
  template <class OnSample, class OnTick>
  void run(Chan<Sample>& stats, OnSample&& on_sample, std::optional<SteadyTime> next_tick,
           OnTick&& on_tick) {
    SteadyTime next_report = clock_.steadyNow() + kReportPeriod;
    const auto dueWork = [&] {
      const SteadyTime now = clock_.steadyNow();
      if (now >= next_report) {
        report(false);
        do {
          next_report += kReportPeriod;
        } while (next_report <= now);
      }
      if (next_tick && now >= *next_tick) {
        on_tick();
        do {
          *next_tick += std::chrono::nanoseconds(Pacer::kTickNs);
        } while (*next_tick <= now);
      }
    };
    while (true) {
      while (std::optional<Sample> s = stats.tryRecv()) {
        on_sample(std::move(*s));
        dueWork();
      }
      if (stats.drained()) {
        return;
      }
      dueWork();
      const SteadyTime deadline = next_tick ? std::min(next_report, *next_tick) : next_report;
      (void)clock_.sleepUntil(deadline, stats);  // woken early by a sample or the close
    }
  }

  void finish(Done* done) {
    report(true);
    (void)client_->Close();  // our clients' Close reports nothing worth acting on at the end
    if (done != nullptr) {
      done->close();
    }
  }

 private:
  std::unique_ptr<Client> client_;
  std::string_view prefix_;
  const log::Logger* logger_;
  polytick::TickClock& clock_;
  std::string self_name_;
  std::vector<Observation> obs_;
  uint64_t cnt_metrics_ = 0;
  uint64_t cnt_bytes_ = 0;
  uint64_t cnt_writes_ = 0;
  uint64_t cnt_write_errors_ = 0;
  uint64_t dropped_ = 0;
  std::optional<std::string> last_error_;
};

std::unique_ptr<Client> makeClient(const std::string& address, const log::Logger* logger,
                                   const SenderOptions& opts) {
  ClientOptions co;
  co.timeout = opts.timeout;
  auto c = NewClient("auto", address, co);
  if (!c) {
    if (logger != nullptr) {
      logger->Fatalln("unable to create client for", address, ":", c.error().text());
    }
    throw Panic("unable to create client");
  }
  return std::move(*c);
}

polytick::TickClock& clockOf(const SenderOptions& opts) {
  return opts.clock != nullptr ? *opts.clock : polytick::realTickClock();
}

void sendFramesToAggregatorStream(Chan<Sample>& stats, Done* done, std::unique_ptr<Client> client,
                                  std::string_view name, const log::Logger* logger,
                                  const SenderOptions& opts) {
  SenderCore core(std::move(client), "sendFramesToAggregatorStream", name, logger, clockOf(opts));
  std::vector<uint8_t> buf(kStreamFrameLimit);
  // After a time-out, samples are dropped untouched until this moment, so a stuck aggregator
  // costs at most one time-out per period while `stats` keeps draining.
  std::optional<SteadyTime> hold_until;
  const auto onSample = [&](Sample s) {
    if (hold_until) {
      if (core.clock().steadyNow() < *hold_until) {
        core.countDropped(core.pointsWithSelf(s));
        return;
      }
      hold_until.reset();
    }
    if (core.writeFrames(s, buf, true)) {
      hold_until = core.clock().steadyNow() + opts.timeout;
    }
  };
  core.run(stats, onSample, std::nullopt, [] {});
  core.finish(done);
}

void sendFramesToAggregatorPacket(Chan<Sample>& stats, Done* done, std::unique_ptr<Client> client,
                                  std::string_view name, const log::Logger* logger,
                                  const SenderOptions& opts) {
  SenderCore core(std::move(client), "sendFramesToAggregatorPacket", name, logger, clockOf(opts));
  std::vector<uint8_t> buf(kPacketFrameLimit);
  const auto sendSample = [&](Sample& s, size_t /*points*/) {
    (void)core.writeFrames(s, buf, false);  // datagrams never wait long
  };
  Pacer pacer(sendSample);
  polytick::TickClock& clock = core.clock();
  // A random phase for the tick, so that agents started together do not send in step.
  std::mt19937_64 rng(static_cast<uint64_t>(clock.now().unixNano()));
  const int64_t delay = std::uniform_int_distribution<int64_t>(0, Pacer::kTickNs - 1)(rng);
  const SteadyTime first_tick =
      clock.steadyNow() + std::chrono::nanoseconds(delay + Pacer::kTickNs);
  const auto onSample = [&](Sample s) {
    const size_t points = core.pointsWithSelf(s);
    pacer.onReceipt(std::move(s), points, clock.now());
  };
  core.run(stats, onSample, first_tick, [&] { pacer.onTick(clock.now()); });
  pacer.flush();
  core.finish(done);
}

}  // namespace

// ---- encoders ----

size_t encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf,
                                size_t& len) {
  len = 0;
  const size_t limit = std::min<size_t>(buf.size(), 65535);
  size_t off = kFrameHeaderSize;
  size_t n = 0;
  if (limit < kFrameHeaderSize) {
    return 0;
  }
  uint8_t* const p = buf.data();
  for (const Observation& o : obs) {
    const size_t nl = o.Name.size();
    if (nl > kMaxMetricNameLength || limit - off < 10 + nl) {
      break;
    }
    putBe64(p + off, std::bit_cast<uint64_t>(o.Value));
    p[off + 8] = static_cast<uint8_t>(o.Type);
    p[off + 9] = static_cast<uint8_t>(nl);
    std::memcpy(p + off + 10, o.Name.data(), nl);
    off += 10 + nl;
    ++n;
  }
  if (n == 0) {
    return 0;
  }
  putBe16(p, static_cast<uint16_t>(off));
  putBe16(p + 2, static_cast<uint16_t>(n));
  putBe64(p + 4, obs[0].Host);
  putBe32(p + 12, obs[0].Timestamp);
  len = off;
  return n;
}

void appendPlainFloat(std::string& out, double x) {
  const double a = std::fabs(x);
  // std::to_chars gives Go's shortest digits in this range (checked against the text kit); above
  // it Go pads its shortest digits with zeros where to_chars prints exact ones.
  if (a == 0 || (a >= 1e-9 && a < 1e15)) {
    char b[64];
    const auto r = std::to_chars(b, b + sizeof(b), x, std::chars_format::fixed);
    out.append(b, r.ptr);
    return;
  }
  text::appendFloat(out, x, 'f', -1);
}

void appendObservationLine(std::string& out, const Observation& o) {
  if (o.Type != 'c' && o.Type != 'd' && o.Type != 'g' && o.Type != 't') {
    throw Panic(std::string("unimplemented type") + o.Type);
  }
  if (o.Host != 0) {
    char b[24];
    const auto r = std::to_chars(b, b + sizeof(b), o.Host);
    out.append(b, r.ptr);
    out.push_back(' ');
  }
  out.append(o.Name);
  out.push_back(' ');
  if (o.Type == 't') {
    appendPlainFloat(out, o.Value / 1000);
    out.append("us");
  } else {
    appendPlainFloat(out, o.Value);
  }
  out.push_back(' ');
  out.push_back(o.Type);
}

// ---- pacing ----

void Pacer::sendFront() {
  Queued& q = queue_[head_];
  sent_ += static_cast<int64_t>(q.points);
  send_(q.sample, q.points);
  q.sample = Sample();  // free its points now
  if (++head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
}

void Pacer::flush() {
  while (queued() != 0) {
    sendFront();
  }
  sent_ = 0;
}

void Pacer::onReceipt(Sample s, size_t points, Time now) {
  if (s.Timestamp < static_cast<uint32_t>(now.unixSeconds())) {
    send_(s, points);
    return;
  }
  if (now.nanosecond() < kWindowNs) {
    queue_.push_back(Queued{std::move(s), points});
    count_ += static_cast<int64_t>(points);
    return;
  }
  if (queued() != 0) {
    flush();
  }
  if (count_ != 0) {
    average_ = (static_cast<double>(count_) + 14 * average_) / 15;
    count_ = 0;
  }
  send_(s, points);
}

void Pacer::onTick(Time now) {
  const int64_t ns = now.nanosecond();
  if (ns > kTickNs) {
    pace(ns > kWindowNs, ns - kTickNs);
  }
}

void Pacer::pace(bool force, int64_t elapsed_ns) {
  if (queued() == 0) {
    return;
  }
  if (force) {
    flush();
    return;
  }
  const int64_t cap = (static_cast<int64_t>(std::floor(3 * average_)) + 25) / 50;
  const auto allowance = static_cast<int64_t>(
      std::trunc(static_cast<double>(elapsed_ns) / static_cast<double>(kWindowNs) * average_ -
                 static_cast<double>(sent_)));
  const int64_t target = sent_ + std::min(allowance, cap);
  do {
    sendFront();
  } while (sent_ < target && queued() != 0);
}

// ---- the senders ----

void SendToAggregator(Chan<Sample>& stats, Done* done, const std::string& address,
                      std::string_view name, const log::Logger* logger, const SenderOptions& opts) {
  std::unique_ptr<Client> client = makeClient(address, logger, opts);
  if (!client->IsPacketOriented()) {
    throw Panic("plain over unix socket not yet supported");
  }
  SenderCore core(std::move(client), "SendToAggregator", name, logger, clockOf(opts));
  std::string buf;
  buf.reserve(kTextBufferSize);
  const auto writeDatagram = [&] {
    WriteResult r = core.client().Write(buf);
    core.addWrite(buf.size());
    if (!r.ok()) {
      core.recordError(r.err.error().text());
    } else if (r.n < buf.size()) {
      core.recordError(fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes",
                                   buf.size(), r.n));
    }
    buf.clear();
  };
  const auto onSample = [&](Sample s) {
    std::vector<Observation>& obs = core.flatten(s, false);
    buf.clear();
    for (const Observation& o : obs) {
      appendObservationLine(buf, o);
      core.addMetrics(1);
      if (buf.size() > kTextDatagramFill) {
        writeDatagram();
      } else {
        buf.push_back('\n');
      }
    }
    if (!buf.empty()) {
      writeDatagram();
    }
  };
  core.run(stats, onSample, std::nullopt, [] {});
  core.finish(done);
}

void SendFramesToAggregator(Chan<Sample>& stats, Done* done, const std::string& address,
                            std::string_view name, const log::Logger* logger,
                            const SenderOptions& opts) {
  std::unique_ptr<Client> client = makeClient(address, logger, opts);
  if (client->IsPacketOriented()) {
    sendFramesToAggregatorPacket(stats, done, std::move(client), name, logger, opts);
  } else {
    sendFramesToAggregatorStream(stats, done, std::move(client), name, logger, opts);
  }
}

}  // namespace bm::aggregator
