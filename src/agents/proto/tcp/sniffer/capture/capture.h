// The sniffers the frame runs: a live capture device, a capture file, or the pcap stream of the
// capture helper program, each with the filter that limits it to the server's traffic, the run of
// its capture loop (registered by device name, so that the end of any capture breaks all the
// others), and the capture statistics the packet counters read.
//
// Threads: the constructors and Run are called on the frame's flows (Run blocks until the capture
// has ended; the loop itself runs on a thread inside the joined network namespace, if any).
// GetPacketStats, GetGlobalStats and nukeAllSniffers may be called from any thread. Lock order:
// snifferMutex, then the capture handle's own lock.
//
// Lifetime: a sniffer is never destroyed while its run or its connections' tasks may run; the
// agent keeps every sniffer to the end of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "agents/bm-dump/client/client.h"
#include "agents/proto/pcap/devices/devices.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pcap/stat/stat.h"
#include "agents/proto/tcp/sniffer/dispatch.h"
#include "core/base/done.h"
#include "core/base/result.h"

namespace bm::proto::tcp::sniffer::capture {

// The packet source of a sniffer.
class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  // Makes a running capture loop return. Any thread.
  virtual void BreakLoop() = 0;
  // Releases the source; later calls do nothing.
  virtual void Close() = 0;
  // libpcap's link-layer type.
  virtual int32_t Datalink() const = 0;
  // One decoded segment; end-of-data (libpcap's error or the end of a file) answers "EOF".
  virtual Result<pcap::pkt::SavedPacket> GetPacket() = 0;
  virtual Result<pcap::stat::Stat> GetStats() = 0;
  // The capture loop handing each segment over as a private copy.
  virtual void LoopWithCallback(int count, pcap::Pcap::SavedCallback callback) = 0;
  // The capture loop handing each segment over in the source's one reused record.
  virtual void LoopWithCallbackAllocless(int count, pcap::Pcap::LoopCallback callback) = 0;
  // Compiles and installs a filter; answers its instruction count.
  virtual Result<uint32_t> Setfilter(const std::string& text) = 0;
};

// The packet source over one libpcap handle: each operation is the handle's of the same name.
class LibpcapTcpPacketGenerator final : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<pcap::Pcap> p) : p_(std::move(p)) {}
  void BreakLoop() override { p_->BreakLoop(); }
  void Close() override { p_->Close(); }
  int32_t Datalink() const override { return p_->Datalink(); }
  Result<pcap::pkt::SavedPacket> GetPacket() override;
  Result<pcap::stat::Stat> GetStats() override { return p_->Getstats(); }
  void LoopWithCallback(int count, pcap::Pcap::SavedCallback callback) override {
    p_->LoopWithCallback(count, std::move(callback));
  }
  void LoopWithCallbackAllocless(int count, pcap::Pcap::LoopCallback callback) override {
    p_->LoopWithCallbackAllocless(count, std::move(callback));
  }
  Result<uint32_t> Setfilter(const std::string& text) override { return p_->Setfilter(text); }

 private:
  std::unique_ptr<pcap::Pcap> p_;
};

// A constructor's failure. IPv6issue: the filter failed while IPv6 bindings were in it, so the
// frame may try the first device again without IPv6. The text is the wrapped error's.
struct SnifferError {
  Error error;
  bool IPv6issue = false;
  const std::string& text() const { return error.text(); }
};
inline SnifferError ErrorIPv6issue(Error e) { return SnifferError{std::move(e), true}; }

// What GetPacketStats answers: the statistics, end-of-data (the sniffer is not registered or has
// no source: before its run and after it), or the source's error.
struct PacketStats {
  std::optional<pcap::stat::Stat> stat;
  bool endOfData = false;
  std::optional<Error> error;
};

// NOLINTBEGIN(readability-identifier-naming): field and operation names the agent uses
class Sniffer {
 public:
  Sniffer() = default;
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;

  // Captures until the source ends or is broken, then closes every connection, waits up to 5 s
  // for the connection tasks, deregisters, closes the source and breaks every other sniffer's
  // loop. maxConn's low 32 bits are the table's capacity; 0 ends the run at once (after writing
  // "TCP sniffer exiting with panic:" with the reason). Never throws.
  void Run(int64_t maxConn);

  PacketStats GetPacketStats();

  // After Run: waits, without a time bound, until no connection task of the run is left. For a
  // source that ends by itself (a capture file, the helper's stream) every event of its
  // connections is then on its way to the pipeline. Returns at once when Run made no table.
  void WaitConnectionTasks();

  // Set by the constructors, and by the frame before Run (syncMode, ConnectionEvent, ...).
  SnifferOptions options;
  std::string device;
  std::unique_ptr<TcpPacketGenerator> handle;
  std::shared_ptr<Done> exitedCh;  // the capture helper's: closed when the run has ended
  // Closed once the run has registered the sniffer (never reopened): its statistics from then on.
  Done registered;

 private:
  void finish(const std::exception_ptr& failure);

  std::shared_ptr<TcpConnectionSniffer> table_;  // made by Run, kept while tasks may use it
};
// NOLINTEND(readability-identifier-naming)

using SnifferResult = tl::expected<std::unique_ptr<Sniffer>, SnifferError>;

// An activated live handle on `device`, never promiscuous, opened inside the joined network
// namespace. Each failing step is written as a warning with its label ("Activate failed: ...").
Result<std::unique_ptr<pcap::Pcap>> CustomPcapOpenLive(const std::string& device,
                                                       int32_t bufferLength, int32_t snapLength,
                                                       int32_t timeoutMs);

// A sniffer on a live device.
SnifferResult NewTcpConnectionSniffer(const pcap::devices::Netdevice& device, int32_t bufferLength,
                                      int32_t snapLength, int32_t timeoutMs, bool supportIPv6,
                                      int vlanLevel, int vlanId, bool captureResponses,
                                      uint8_t subsampling, TcpConnectionHandlerFactory factory);

// A sniffer over the capture file at `path`, for the bindings text.
SnifferResult NewTcpDumpSniffer(const std::string& path, const std::string& bindings,
                                bool supportIPv6, int vlanLevel, int vlanId, bool captureResponses,
                                uint8_t subsampling, TcpConnectionHandlerFactory factory);

// A sniffer over the stream of the checked capture helper. `onEnd` runs when the helper ends
// (the agent's SelfInterrupt by default). The stream must have link type 0, 1 or 113.
SnifferResult NewTcpDumpHelper(const bm_dump::client::CheckedExecutable& helper,
                               const std::string& bindings, int64_t bufferLength,
                               int32_t snapLength, bool supportIPv6, int vlanLevel, int vlanId,
                               bool captureResponses, uint8_t subsampling,
                               TcpConnectionHandlerFactory factory,
                               std::function<void()> onEnd = {});

// Installs the filter for `device` on the sniffer's source and fills the sniffer's fields. A
// failing filter closes the source.
std::optional<SnifferError> setup(Sniffer& s, bool supportIPv6, int vlanLevel, int vlanId,
                                  TcpConnectionHandlerFactory factory, uint8_t subsampling,
                                  bool captureResponses, const pcap::devices::Netdevice& device);

// The byte totals of every client segment and every other segment.
struct GlobalStats {
  uint64_t totalRequestBytes = 0;
  uint64_t totalResponseBytes = 0;
};
GlobalStats GetGlobalStats();

// Breaks the capture loop of every registered sniffer.
void nukeAllSniffers();

}  // namespace bm::proto::tcp::sniffer::capture
