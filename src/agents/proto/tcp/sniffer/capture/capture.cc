#include "agents/proto/tcp/sniffer/capture/capture.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "agents/proto/tcp/sniffer/filter/filter.h"
#include "agents/proto/tcp/sniffer/helper/helper.h"
#include "agents/sys/ps/netns.h"
#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/signals/signals.h"
#include "core/text/quote.h"
#include "log/log.h"

namespace bm::proto::tcp::sniffer::capture {

namespace {

using pcap::devices::Netdevice;

constexpr auto kAsyncWait = std::chrono::seconds(5);
constexpr auto kAsyncPause = std::chrono::milliseconds(1);
constexpr auto kHelperStartWait = std::chrono::seconds(2);
// A helper that has written no stream header by then (one that buffers its output, or hangs) is
// reported instead of holding the start-up for ever in the header read.
constexpr int kHelperHeaderWaitMs = 10000;

// Device name to its running sniffer, guarded by snifferMutex. Never destroyed.
std::map<std::string, Sniffer*>& snifferRegistry() {
  static auto* registry = new std::map<std::string, Sniffer*>();
  return *registry;
}

// The count of async connections whose task has not ended, as a field or as an accessor.
template <class T>
int32_t asyncConns(const T& table) {
  if constexpr (requires { table.activeAsyncConns(); }) {
    return table.activeAsyncConns();
  } else {
    return table.activeAsyncConns.load(std::memory_order_relaxed);
  }
}

std::vector<xnet::AddrPort> addrPorts(const Netdevice& device) {
  std::vector<xnet::AddrPort> out;
  out.reserve(device.Binds.size());
  for (const auto& b : device.Binds) {
    out.push_back(xnet::AddrPort{b.IP, b.Port});
  }
  return out;
}

}  // namespace

Result<pcap::pkt::SavedPacket> LibpcapTcpPacketGenerator::GetPacket() {
  for (;;) {
    pcap::NextResult r = p_->NextEx2();
    if (r.code == 1 && r.packet) {
      return std::move(*r.packet);
    }
    if (r.code != 0) {
      return Err("EOF");
    }
  }
}

// ---- constructors ----

Result<std::unique_ptr<pcap::Pcap>> CustomPcapOpenLive(const std::string& device,
                                                       int32_t bufferLength, int32_t snapLength,
                                                       int32_t timeoutMs) {
  // The open runs inside the joined namespace; the handle stays bound to it wherever it is read.
  return sys::ps::processNamespaces().RunInNetNamespace(
      [&]() -> Result<std::unique_ptr<pcap::Pcap>> {
        pcap::PcapOpen made = pcap::Pcap::Create(device);
        auto failed = [&](const char* label, const Error& e) {
          log::Warnln(label, e.text());
          if (made.pcap) {
            made.pcap->Close();
          }
          return Err(e);
        };
        if (!made.err) {
          return failed("Create failed:", made.err.error());
        }
        if (Status st = made.pcap->SetBufferSize(bufferLength); !st) {
          return failed("SetBufferSize failed:", st.error());
        }
        if (Status st = made.pcap->SetSnaplen(snapLength); !st) {
          return failed("SetSnaplen failed:", st.error());
        }
        if (Status st =
                made.pcap->SetTimeout(std::max(timeoutMs, pcap::devices::kMinCaptureTimeoutMs));
            !st) {
          return failed("SetTimeout failed:", st.error());
        }
        if (Status st = made.pcap->Activate(); !st) {
          return failed("Activate failed:", st.error());
        }
        return std::move(made.pcap);
      });
}

std::optional<SnifferError> setup(Sniffer& s, bool supportIPv6, int vlanLevel, int vlanId,
                                  TcpConnectionHandlerFactory factory, uint8_t subsampling,
                                  bool captureResponses, const Netdevice& device) {
  s.device = device.Name;
  Result<filter::ComposedFilter> composed =
      filter::composeBPF(vlanLevel, vlanId, subsampling, device, s.handle->Datalink());
  if (!composed) {
    return SnifferError{composed.error()};
  }
  std::string f = composed->filter;
  Result<uint32_t> n = s.handle->Setfilter(f);
  constexpr std::string_view kEscaped = "ip proto \\tcp";
  if (!n && n.error().text().find("unknown ip proto") != std::string::npos) {
    if (size_t at = f.find(kEscaped); at != std::string::npos) {
      f.replace(at, kEscaped.size(), "tcp");
      n = s.handle->Setfilter(f);
    }
  }
  if (!n) {
    s.handle->Close();
    Error e(fmt::format("Error: setting filter [{}] on {} failed: {}", f, s.device, n.error()));
    return composed->hasIPv6 ? ErrorIPv6issue(std::move(e)) : SnifferError{std::move(e)};
  }
  log::plainLogger().Printf("[{}] Applying filter [{}]: {}", s.device, *n, f);
  s.options.device = s.device;
  s.options.handlerFactory = std::move(factory);
  s.options.supportIPv6 = supportIPv6;
  s.options.captureResponses = captureResponses;
  s.options.bindings = addrPorts(device);
  return std::nullopt;
}

SnifferResult NewTcpConnectionSniffer(const Netdevice& device, int32_t bufferLength,
                                      int32_t snapLength, int32_t timeoutMs, bool supportIPv6,
                                      int vlanLevel, int vlanId, bool captureResponses,
                                      uint8_t subsampling, TcpConnectionHandlerFactory factory) {
  auto s = std::make_unique<Sniffer>();
  Result<std::unique_ptr<pcap::Pcap>> p =
      CustomPcapOpenLive(device.Name, bufferLength, snapLength, timeoutMs);
  if (!p) {
    return tl::unexpected(
        SnifferError{Error(fmt::format("Openlive({}) failed: {}", device.Name, p.error()))});
  }
  s->handle = std::make_unique<LibpcapTcpPacketGenerator>(std::move(*p));
  if (auto err = setup(*s, supportIPv6, vlanLevel, vlanId, std::move(factory), subsampling,
                       captureResponses, device)) {
    return tl::unexpected(std::move(*err));
  }
  return s;
}

SnifferResult NewTcpDumpSniffer(const std::string& path, const std::string& bindings,
                                bool supportIPv6, int vlanLevel, int vlanId, bool captureResponses,
                                uint8_t subsampling, TcpConnectionHandlerFactory factory) {
  pcap::PcapOpen opened = pcap::Pcap::OpenOffline(path);
  if (!opened.err) {
    return tl::unexpected(SnifferError{
        Error(fmt::format("OpenOffline({},nil) failed: {}", path, opened.err.error()))});
  }
  auto s = std::make_unique<Sniffer>();
  s->handle = std::make_unique<LibpcapTcpPacketGenerator>(std::move(opened.pcap));
  Netdevice device = pcap::devices::DenormalizeBindings(bindings, supportIPv6, true,
                                                        std::string(pcap::devices::kTestDevice));
  if (auto err = setup(*s, supportIPv6, vlanLevel, vlanId, std::move(factory), subsampling,
                       captureResponses, device)) {
    return tl::unexpected(std::move(*err));
  }
  return s;
}

SnifferResult NewTcpDumpHelper(const bm_dump::client::CheckedExecutable& helper,
                               const std::string& bindings, int64_t bufferLength,
                               int32_t snapLength, bool supportIPv6, int vlanLevel, int vlanId,
                               bool captureResponses, uint8_t subsampling,
                               TcpConnectionHandlerFactory factory, std::function<void()> onEnd) {
  auto fail = [](std::string text) { return tl::unexpected(SnifferError{Error(std::move(text))}); };
  Netdevice device = pcap::devices::DenormalizeBindings(bindings, supportIPv6, true,
                                                        std::string(pcap::devices::kAnyDevice));
  Result<filter::ComposedFilter> composed =
      filter::composeBPF(vlanLevel, vlanId, subsampling, device, filter::kLinkTypeLinuxSll);
  if (!composed) {
    return tl::unexpected(SnifferError{composed.error()});
  }
  Result<Pipe> pipe = pipeCloexec();
  if (!pipe) {
    return fail(fmt::format("error creating pipe: {}", pipe.error()));
  }
  Result<std::shared_ptr<helper::HelperProcess>> proc = helper::HelperProcess::Start(
      helper, helper::HelperArgs(bufferLength, snapLength, composed->filter), pipe->write_end.get(),
      STDERR_FILENO);
  if (!proc) {
    return fail(
        fmt::format("Pcap Helper exec {} failed: {}", text::Q(helper.path()), proc.error()));
  }
  // Only the helper writes: its end is then the stream's end.
  pipe->write_end.reset();

  auto s = std::make_unique<Sniffer>();
  s->exitedCh = std::make_shared<Done>();
  // A helper killed here for its stream's link type ends without interrupting the agent: the
  // constructor's error is the one end.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  if (!onEnd) {
    onEnd = [] { (void)signals::SelfInterrupt(); };  // false only when one is already queued
  }
  helper::StartHelperTasks(*proc, s->exitedCh, [refused, onEnd = std::move(onEnd)] {
    if (!refused->load()) {
      onEnd();
    }
  });

  std::this_thread::sleep_for(kHelperStartWait);
  pollfd ready{pipe->read_end.get(), POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, kHelperHeaderWaitMs);
  } while (polled < 0 && errno == EINTR);
  if (polled == 0) {
    return fail(fmt::format("OpenOffline<{}> failed: no capture stream within {}s",
                            text::Q(helper.path()), kHelperHeaderWaitMs / 1000));
  }
  Result<std::unique_ptr<pcap::Pcap>> stream = pcap::Pcap::OpenOfflineFd(pipe->read_end.get());
  pipe->read_end.reset();  // the stream holds its own duplicate
  if (!stream) {
    return fail(fmt::format("OpenOffline<{}> failed: {}", text::Q(helper.path()), stream.error()));
  }
  int32_t link = (*stream)->Datalink();
  if (link != 0 && link != filter::kLinkTypeEthernet && link != filter::kLinkTypeLinuxSll) {
    refused->store(true);
    (*proc)->Kill();
    (*stream)->Close();
    return fail(
        fmt::format("pcap helper stream has link type {}; only 0, 1 and 113 can be decoded", link));
  }
  s->handle = std::make_unique<LibpcapTcpPacketGenerator>(std::move(*stream));
  s->device = "helper";
  s->options.device = s->device;
  s->options.handlerFactory = std::move(factory);
  s->options.supportIPv6 = supportIPv6;
  s->options.captureResponses = captureResponses;
  s->options.bindings = addrPorts(device);
  return s;
}

// ---- statistics ----

PacketStats Sniffer::GetPacketStats() {
  PacketStats out;
  std::shared_ptr<TcpConnectionSniffer> table;
  {
    std::lock_guard lock(snifferMutex());
    auto& reg = snifferRegistry();
    auto it = reg.find(device);
    if (it == reg.end() || it->second != this || handle == nullptr) {
      out.endOfData = true;
      return out;
    }
    Result<pcap::stat::Stat> st = handle->GetStats();
    if (!st) {
      out.error = st.error();
      return out;
    }
    out.stat = std::move(*st);
    table = table_;
  }
  // The table takes snifferMutex itself.
  out.stat->ConnTracked = table ? table->connTracked() : 0;
  return out;
}

GlobalStats GetGlobalStats() {
  std::lock_guard lock(snifferMutex());
  return {totalRequestBytes.load(std::memory_order_relaxed),
          totalResponseBytes.load(std::memory_order_relaxed)};
}

void nukeAllSniffers() {
  std::lock_guard lock(snifferMutex());
  for (auto& [name, s] : snifferRegistry()) {
    try {
      if (s->handle) {
        s->handle->BreakLoop();
      }
    } catch (...) {
      // One source that cannot be broken must not keep the others running.
    }
  }
}

// ---- the run ----

void Sniffer::Run(int64_t maxConn) {
  std::exception_ptr failure;
  try {
    SnifferOptions o = options;
    o.device = device;
    o.maxConn = static_cast<uint32_t>(maxConn);  // the low 32 bits
    Result<std::unique_ptr<TcpConnectionSniffer>> made = TcpConnectionSniffer::New(std::move(o));
    if (!made) {
      throw Panic(made.error().text());
    }
    std::shared_ptr<TcpConnectionSniffer> table = std::move(*made);
    {
      std::lock_guard lock(snifferMutex());
      table_ = table;
      snifferRegistry()[device] = this;
    }
    registered.close();

    // The loop runs on a thread inside the joined namespace (here, when none is joined); a
    // failure of the dispatch comes back here.
    sys::ps::processNamespaces().RunInNetNamespace([&] {
      handle->LoopWithCallbackAllocless(
          0, [&table](pcap::pkt::TcpPacket& p) { return table->dispatchPacket(p); });
    });

    table->clearHandlerFactory();
    table->closeAll();
    const auto deadline = std::chrono::steady_clock::now() + kAsyncWait;
    while (asyncConns(*table) >= 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kAsyncPause);
    }
    if (int32_t left = asyncConns(*table); left > 0) {
      log::Warnf("[{}] TCP sniffer: exiting with {} async conns still active", device, left);
    } else {
      log::Debugf("[{}] TCP sniffer: exiting", device);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  finish(failure);
}

void Sniffer::WaitConnectionTasks() {
  std::shared_ptr<TcpConnectionSniffer> table;
  {
    std::lock_guard lock(snifferMutex());
    table = table_;
  }
  if (!table) {
    return;
  }
  // The tasks say nothing when they end; their count is read as Run's own wait reads it.
  while (asyncConns(*table) >= 1) {
    std::this_thread::sleep_for(kAsyncPause);
  }
}

void Sniffer::finish(const std::exception_ptr& failure) {
  try {
    if (failure) {
      log::Warnln("TCP sniffer exiting with panic:", device, describeException(failure),
                  exceptionStack(failure).toString());
    }
    {
      std::lock_guard lock(snifferMutex());
      auto& reg = snifferRegistry();
      if (auto it = reg.find(device); it != reg.end() && it->second == this) {
        reg.erase(it);
      }
      if (handle) {
        handle->Close();
      }
      if (exitedCh) {
        exitedCh->close();
      }
    }
    nukeAllSniffers();
  } catch (...) {
    // The end of a run never fails the caller.
  }
}

}  // namespace bm::proto::tcp::sniffer::capture
