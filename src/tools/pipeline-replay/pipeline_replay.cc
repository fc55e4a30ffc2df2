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
// the capture runs, and stops at SIGINT or SIGTERM; its summary adds libpcap's counters.
// Exit codes: 0 done, 1 the file or device cannot be read, 2 bad usage.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/redis/redis.h"
#include "agents/proto/tcp/sniffer/dispatch.h"
#include "agents/proto/tcp/sniffer/executor.h"
#include "core/base/process.h"
#include "core/base/task.h"
#include "tools/pipeline-replay/metrics_road.h"

namespace {

using bm::proto::redis::EventQueue;
using bm::proto::redis::QueryEventPtr;
namespace sn = bm::proto::tcp::sniffer;

constexpr std::string_view kUsage =
    "usage: pipeline-replay --binding ADDR:PORT [--capture-mode sync|async|auto] [--keep-text] "
    "[--quiet] [--metrics] FILE.pcap\n"
    "       pipeline-replay --binding ADDR:PORT --device DEV [--buffer-mib N] [...]\n";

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

// A live handle on device that sees only the binding's port; errors name the step.
bm::proto::pcap::PcapOpen openLive(const std::string& device, const std::string& binding,
                                   int buffer_mib) {
  bm::proto::pcap::PcapOpen h = bm::proto::pcap::Pcap::Create(device);
  if (!h.err) {
    return h;
  }
  bm::proto::pcap::Pcap& p = *h.pcap;
  bm::Status st = p.SetSnaplen(262144);
  if (st) {
    st = p.SetPromisc(0);
  }
  if (st) {
    st = p.SetTimeout(100);
  }
  if (st) {
    st = p.SetBufferSize(buffer_mib << 20);
  }
  if (st) {
    st = p.Activate();
  }
  if (st) {
    const std::string port = binding.substr(binding.rfind(':') + 1);
    if (auto f = p.Setfilter("tcp port " + port); !f) {
      st = bm::Err(f.error());
    }
  }
  if (!st) {
    h.err = bm::Err(fmt::format("{}: {}", device, st.error()));
  }
  return h;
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
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option");
    } else if (file.empty()) {
      file = a;
    } else {
      return usage("more than one file");
    }
  }
  if (binding.empty() || file.empty() == device.empty()) {
    return usage("--binding and either a file or --device are required");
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
  batch.reserve(256);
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
      while (events.recvAll(batch, 256) > 0) {
        consume(batch);
      }
    });
    counter = bm::goPlain("replay-counter", [&] {
      while (auto s = conn_events.recv()) {
        countConn(*s);
      }
    });
  }

  // A live capture ends at SIGINT or SIGTERM, taken by a thread of its own.
  if (!device.empty()) {
    bm::blockTerminationSignals();
    sigset_t wake;  // also taken by sigwait only: it tells the signal thread the capture ended
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  }

  int rc = 0;
  uint64_t frames = 0;
  std::string counters;
  const auto start = std::chrono::steady_clock::now();
  {
    sn::Executor exec(sn::Executor::Options{.workers = 2});
    sn::SnifferOptions o;
    o.device = device.empty() ? std::string("BMtestDEV") : device;
    o.bindings = *binds;
    o.syncMode = mode;
    o.ConnectionEvent = &conn_events;
    o.handlerFactory = bm::proto::redis::redisHandlerFactory(&events);
    o.executor = &exec;
    auto s = sn::TcpConnectionSniffer::New(std::move(o));
    if (!s) {
      std::fprintf(stderr, "pipeline-replay: %s\n", s.error().text().c_str());
      rc = 1;
    } else {
      bm::proto::pcap::PcapOpen h = device.empty() ? bm::proto::pcap::Pcap::OpenOffline(file)
                                                   : openLive(device, binding, buffer_mib);
      if (!h.err) {
        std::fprintf(stderr, "pipeline-replay: %s\n", h.err.error().text().c_str());
        rc = 1;
      } else {
        bm::proto::pcap::Pcap* pc = h.pcap.get();
        std::jthread stopper;
        if (!device.empty()) {
          stopper = bm::goPlain("replay-signals", [pc] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGUSR1);  // the capture ended by itself
            int sig = 0;
            sigwait(&set, &sig);
            pc->BreakLoop();
          });
          std::fprintf(stderr, "listening on %s\n", device.c_str());
        }
        sn::TcpConnectionSniffer* sp = s->get();
        pc->LoopWithCallbackAllocless(0, [&](sn::TcpPacket& p) {
          ++frames;
          sp->dispatchPacket(p);
          if (inline_drain) {
            drainInline();
          }
          return false;
        });
        if (stopper.joinable()) {
          pthread_kill(stopper.native_handle(), SIGUSR1);
          stopper.join();
          if (auto st = pc->Getstats()) {
            counters = fmt::format(" received {} dropped {} ifdropped {}", st->Received,
                                   st->Dropped, st->IfDropped);
          }
        }
        sp->closeAll();
        exec.waitIdle();
        if (inline_drain) {
          drainInline();
        }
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
