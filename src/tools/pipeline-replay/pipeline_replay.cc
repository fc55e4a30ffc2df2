// pipeline-replay: runs the agent's own capture road over a capture file, the frame decoder, the
// connection table with reassembly and the Redis decoder, and writes one CSV line per query event
// to standard output:
//   timestamp_ns,verb,query_id_hex,duration_ns,origin,digest,text
// (timestamp_ns is 0 for an event without a capture time), then a summary on standard error.
// With --metrics the events go through the fan-out and the metrics task instead (fan-out output 1
// drained by a stand-in for the sample selection), and every sample's points are written, one line
// each: second,name,type,value. The queues close only after the flush that follows the last
// event, so every event lands in a sample.
// With --device it captures live instead (as root), says "listening on DEV" on standard error once
// the capture runs, and stops at SIGINT or SIGTERM; its summary adds libpcap's counters. With
// --pcap-helper it captures through the capture helper program (as an unprivileged agent does),
// says "listening on helper", and stops when the helper ends (SIGINT or SIGTERM to pipeline-replay
// ends the helper). The captures run through the agent's own sniffers and filter.
// --block-profile switches on the block profile's sampling, as the agent's "block" profiling does.
// Exit codes: 0 done, 1 the file, device or helper cannot be read, 2 bad usage.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents/bm-dump/client/client.h"
#include "agents/proto/pcap/devices/devices.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/redis/redis.h"
#include "agents/proto/tcp/sniffer/capture/capture.h"
#include "agents/proto/tcp/sniffer/dispatch.h"
#include "agents/proto/tcp/sniffer/executor.h"
#include "core/base/done.h"
#include "core/base/process.h"
#include "core/base/task.h"
#include "core/rtprof/rtprof.h"
#include "tools/pipeline-replay/metrics_road.h"

namespace {

using bm::proto::redis::EventQueue;
using bm::proto::redis::QueryEventPtr;
namespace sn = bm::proto::tcp::sniffer;
namespace cap = bm::proto::tcp::sniffer::capture;

constexpr std::string_view kUsage =
    "usage: pipeline-replay --binding ADDR:PORT [--capture-mode sync|async|auto] [--keep-text] "
    "[--quiet] [--metrics] [--block-profile] FILE.pcap\n"
    "       pipeline-replay --binding ADDR:PORT --device DEV [--buffer-mib N] [...]\n"
    "       pipeline-replay --binding ADDR:PORT --pcap-helper PATH [--buffer-mib N] [...]\n";

int usage(std::string_view why) {
  std::fprintf(stderr, "pipeline-replay: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// A CSV field as encoding/csv writes it: quoted when it holds a comma, a quote, CR or LF, or
// starts with a blank; quotes doubled inside.
void appendField(std::string& out, std::string_view f) {
  bool quote = !f.empty() && (f[0] == ' ' || f[0] == '\t');
  for (char c : f) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out.append(f);
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
}

void writeLine(std::string& out, const bm::proto::query::QueryEvent& e) {
  const bm::Time ts = e.Timestamp();
  fmt::format_to(std::back_inserter(out), "{},", ts.isZero() ? 0 : ts.unixNano());
  appendField(out, e.Verb());
  fmt::format_to(std::back_inserter(out), ",{:016x},{},", e.QueryID(), e.Duration().count());
  appendField(out, e.Origin());
  out += ',';
  appendField(out, e.Digest());
  out += ',';
  appendField(out, e.Text());
  out += '\n';
}

// The sniffer's packet source, counting the frames it hands over; in sync mode it also drains the
// event queues after each frame, on the capture thread. Its statistics are kept at Close, which
// the run calls at its end.
class CountingSource final : public cap::TcpPacketGenerator {
 public:
  CountingSource(std::unique_ptr<cap::TcpPacketGenerator> inner, std::function<void()> afterFrame)
      : inner_(std::move(inner)), after_frame_(std::move(afterFrame)) {}
  void BreakLoop() override { inner_->BreakLoop(); }
  void Close() override {
    if (auto st = inner_->GetStats()) {
      last_ = *st;
    }
    inner_->Close();
  }
  int32_t Datalink() const override { return inner_->Datalink(); }
  bm::Result<bm::proto::pcap::pkt::SavedPacket> GetPacket() override { return inner_->GetPacket(); }
  bm::Result<bm::proto::pcap::stat::Stat> GetStats() override { return inner_->GetStats(); }
  void LoopWithCallback(int count, bm::proto::pcap::Pcap::SavedCallback callback) override {
    inner_->LoopWithCallback(count, std::move(callback));
  }
  void LoopWithCallbackAllocless(int count, bm::proto::pcap::Pcap::LoopCallback callback) override {
    if (!announce_.empty()) {
      std::fprintf(stderr, "listening on %s\n", announce_.c_str());
    }
    inner_->LoopWithCallbackAllocless(count, [&](sn::TcpPacket& p) {
      ++frames_;
      const bool stop = callback(p);
      if (after_frame_) {
        after_frame_();
      }
      return stop;
    });
  }
  bm::Result<uint32_t> Setfilter(const std::string& text) override {
    return inner_->Setfilter(text);
  }

  // Says "listening on <name>" when the capture loop starts.
  void announce(std::string name) { announce_ = std::move(name); }
  uint64_t frames() const { return frames_; }
  const std::optional<bm::proto::pcap::stat::Stat>& lastStats() const { return last_; }

 private:
  std::unique_ptr<cap::TcpPacketGenerator> inner_;
  std::function<void()> after_frame_;
  std::string announce_;
  uint64_t frames_ = 0;
  std::optional<bm::proto::pcap::stat::Stat> last_;
};

// Ends the capture helpers, which are this process's own children (started by the main flow):
// their stream then ends, and with it the capture.
void endHelpers() {
  std::ifstream in(fmt::format("/proc/self/task/{}/children", ::getpid()));
  for (long pid = 0; in >> pid;) {
    if (pid > 0) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string binding;
  std::string file;
  sn::CapSyncMode mode = sn::CapSyncMode::kAuto;
  bool keep_text = false;
  bool quiet = false;
  bool metrics = false;
  std::string device;
  std::string helper;
  int buffer_mib = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--binding" && i + 1 < argc) {
      binding = argv[++i];
    } else if (a == "--capture-mode" && i + 1 < argc) {
      const std::string_view m = argv[++i];
      if (m == "sync") {
        mode = sn::CapSyncMode::kSync;
      } else if (m == "async") {
        mode = sn::CapSyncMode::kAsync;
      } else if (m == "auto") {
        mode = sn::CapSyncMode::kAuto;
      } else {
        return usage("unknown capture mode");
      }
    } else if (a == "--device" && i + 1 < argc) {
      device = argv[++i];
    } else if (a == "--pcap-helper" && i + 1 < argc) {
      helper = argv[++i];
    } else if (a == "--buffer-mib" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      const auto r = std::from_chars(v.data(), v.data() + v.size(), buffer_mib);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || buffer_mib < 1 ||
          buffer_mib > 1024) {
        return usage("--buffer-mib takes 1 to 1024");
      }
    } else if (a == "--keep-text") {
      keep_text = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--metrics") {
      metrics = true;
    } else if (a == "--block-profile") {
      // The agent's "block" profiling (a rate of 10 ns), to measure what it costs the road.
      bm::rtprof::SetBlockProfileRate(10);
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option");
    } else if (file.empty()) {
      file = a;
    } else {
      return usage("more than one file");
    }
  }
  const int sources = (file.empty() ? 0 : 1) + (device.empty() ? 0 : 1) + (helper.empty() ? 0 : 1);
  if (binding.empty() || sources != 1) {
    return usage("--binding and either a file, --device or --pcap-helper are required");
  }
  auto binds = sn::parseBindings({binding});
  if (!binds) {
    return usage("bad binding");
  }
  bm::proto::redis::KeepQueryText = keep_text;

  // In sync mode every event is made on the capture thread, so the same thread drains the queues
  // after each frame and no hand-off between threads is measured; the queue only has to hold the
  // events of one frame (a frame of the smallest commands holds fewer than 2^16). The other modes
  // decode on the executor's workers and need a consumer of their own.
  const bool inline_drain = mode == sn::CapSyncMode::kSync;
  EventQueue events(inline_drain ? (size_t{1} << 16) : 1024);
  bm::Chan<sn::ConnectionState> conn_events(inline_drain ? (size_t{1} << 16) : 1024);
  uint64_t commands = 0;
  uint64_t connections = 0;
  std::string out;
  out.reserve(1 << 20);
  std::vector<QueryEventPtr> batch;
  batch.reserve(1024);
  // A live capture ends at SIGINT or SIGTERM, taken by a thread of its own. They are blocked
  // before any other thread starts (the metrics road's too), so that no other thread takes one.
  const bool live = !device.empty() || !helper.empty();
  if (live) {
    bm::blockTerminationSignals();
    sigset_t wake;  // also taken by sigwait only: it tells the signal thread the capture ended
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  }

  std::unique_ptr<MetricsRoad> road;
  if (metrics) {
    road = std::make_unique<MetricsRoad>();
  }
  // The events become CSV lines, written in large blocks, or go to the metrics task.
  auto consume = [&](std::vector<QueryEventPtr>& b) {
    commands += b.size();
    if (road) {
      road->add(b);
    } else if (!quiet) {
      for (const QueryEventPtr& e : b) {
        writeLine(out, *e);
      }
      if (out.size() > (1 << 19)) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    }
    b.clear();
  };
  auto countConn = [&](sn::ConnectionState s) {
    if (s == sn::ConnectionState::ConnOpenSyn || s == sn::ConnectionState::ConnOpenNoSyn) {
      ++connections;
    }
  };
  auto drainInline = [&] {
    while (auto e = events.tryRecv()) {
      batch.push_back(std::move(*e));
      if (batch.size() == 256) {
        consume(batch);
      }
    }
    if (!batch.empty()) {
      consume(batch);
    }
    while (auto c = conn_events.tryRecv()) {
      countConn(*c);
    }
  };
  std::jthread writer;
  std::jthread counter;
  if (!inline_drain) {
    writer = bm::goPlain("replay-writer", [&] {
      // Whole runs: on one CPU each take that frees room lets the capture thread run again, so
      // small takes would cost a pair of context switches each.
      while (events.recvAll(batch, events.capacity()) > 0) {
        consume(batch);
      }
    });
    counter = bm::goPlain("replay-counter", [&] {
      while (auto s = conn_events.recv()) {
        countConn(*s);
      }
    });
  }

  int rc = 0;
  uint64_t frames = 0;
  std::string counters;
  const auto start = std::chrono::steady_clock::now();
  {
    // As the agent's: cooperative (the tasks run on the capture thread) when pinned to one CPU.
    sn::Executor exec(sn::Executor::Options::forThisProcess(2));
    sn::TcpConnectionHandlerFactory factory = bm::proto::redis::redisHandlerFactory(&events);
    cap::SnifferResult s = tl::unexpected(cap::SnifferError{bm::Error("no source")});
    // Closed once the helper's outcome has been written.
    auto helper_ended = std::make_shared<bm::Done>();
    if (!helper.empty()) {
      auto exe = bm::bm_dump::client::CheckExePermissions(helper);
      if (!exe) {
        s = tl::unexpected(cap::SnifferError{exe.error()});
      } else {
        // The helper's end is the end of its stream, which ends the run by itself.
        s = cap::NewTcpDumpHelper(*exe, binding, int64_t{buffer_mib} << 20, 262144, true, 0, 0,
                                  true, 0, std::move(factory),
                                  [helper_ended] { helper_ended->close(); });
      }
    } else if (!device.empty()) {
      s = cap::NewTcpConnectionSniffer(
          bm::proto::pcap::devices::DenormalizeBindings(binding, true, true, device),
          buffer_mib << 20, 262144, 100, true, 0, 0, true, 0, std::move(factory));
    } else {
      s = cap::NewTcpDumpSniffer(file, binding, true, 0, 0, true, 0, std::move(factory));
    }
    if (!s) {
      std::fprintf(stderr, "pipeline-replay: %s\n", s.error().text().c_str());
      rc = 1;
    } else {
      cap::Sniffer& sniffer = **s;
      sniffer.options.syncMode = mode;
      sniffer.options.ConnectionEvent = &conn_events;
      sniffer.options.executor = &exec;
      auto source = std::make_unique<CountingSource>(
          std::move(sniffer.handle),
          inline_drain ? std::function<void()>(drainInline) : std::function<void()>());
      CountingSource* counted = source.get();
      sniffer.handle = std::move(source);
      std::jthread stopper;
      if (live) {
        const bool through_helper = !helper.empty();
        stopper = bm::goPlain("replay-signals", [&sniffer, through_helper] {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          sigaddset(&set, SIGUSR1);  // the capture ended by itself
          int sig = 0;
          sigwait(&set, &sig);
          if (sig == SIGUSR1) {
            return;
          }
          if (through_helper) {
            endHelpers();  // a loop reading a pipe cannot be broken
          } else {
            sniffer.handle->BreakLoop();
          }
        });
        counted->announce(through_helper ? std::string("helper") : device);
      }
      sniffer.Run(sn::SnifferOptions{}.maxConn);
      if (stopper.joinable()) {
        pthread_kill(stopper.native_handle(), SIGUSR1);
        stopper.join();
        if (!device.empty() && counted->lastStats()) {
          const auto& st = *counted->lastStats();
          counters = fmt::format(" received {} dropped {} ifdropped {}", st.Received, st.Dropped,
                                 st.IfDropped);
        }
      }
      frames = counted->frames();
      if (!helper.empty()) {
        helper_ended->wait();
      }
      exec.waitIdle();
      if (inline_drain) {
        drainInline();
      }
    }
  }
  events.close();
  conn_events.close();
  if (!inline_drain) {
    writer.join();
    counter.join();
  }
  if (road) {
    road->finish();
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(
      stderr, "frames %llu connections %llu commands %llu seconds %.3f commands/s %.0f%s\n",
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(connections),
      static_cast<unsigned long long>(commands), secs,
      secs > 0 ? static_cast<double>(commands) / secs : 0.0, counters.c_str());
  return rc;
}
