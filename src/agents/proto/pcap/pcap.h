// The libpcap binding: one capture handle (a live device, a capture file, or a pcap stream on an
// open descriptor), its settings and filter, the allocation-free capture loop that decodes every
// frame into one reused TcpPacket and hands it to the sniffer's callback, the frame and
// decode-failure counters, libpcap's statistics, and the device listing.
//
// Threads: one thread configures the handle and runs the loop (the capture thread). Getstats and
// BreakLoop may be called from any thread at any time; they and Close exclude each other through
// the handle's lock, so neither ever touches a closed libpcap handle. Close must not run while
// another thread is inside a loop on the same handle (the capture thread closes after the loop).
//
// Ownership: Packet and the Payload it views are valid only while the loop's callback runs.
//
// A loop over a pipe or FIFO blocks in a read that pcap_breakloop cannot interrupt: it ends when
// data or the end of the stream arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/pcap/stat/stat.h"
#include "core/base/mutex.h"
#include "core/base/result.h"

struct pcap;
struct pcap_pkthdr;

namespace bm::proto::pcap {

using pkt::TcpPacket;

// Interface flags of FindAllDevs.
inline constexpr uint32_t kFlagUp = 0x1;
inline constexpr uint32_t kFlagLoopback = 0x4;

// One capture device as libpcap lists it.
struct Interface {
  std::string Name;
  std::string Description;
  std::vector<uint8_t> HardwareAddr;
  std::vector<std::vector<uint8_t>> Addresses;  // 4 bytes (IPv4) or 16 bytes (IPv6) each
  uint32_t Flags = 0;
};

class Pcap;

// A handle and the error of the step that failed (the handle is returned even then).
struct PcapOpen {
  std::unique_ptr<Pcap> pcap;
  bm::Status err;
};

// The answer of NextEx2: libpcap's pcap_next_ex code (1 a frame, 0 a time-out or a frame that
// did not decode, -1 an error, -2 the end of a capture file) and the decoded packet for code 1.
struct NextResult {
  std::optional<pkt::SavedPacket> packet;
  int code = 0;
};

class Pcap {
 public:
  // Answers true to ask for the loop to break.
  using LoopCallback = std::function<bool(TcpPacket&)>;
  using SavedCallback = std::function<bool(pkt::SavedPacket&)>;

  // A live handle on device (pcap_create). On failure err is libpcap's text and the handle has no
  // libpcap handle.
  static PcapOpen Create(const std::string& device);
  // A capture file by name (pcap_open_offline); the handle is returned whatever the error.
  static PcapOpen OpenOffline(const std::string& name);
  // A pcap stream on an open descriptor (a pipe from the capture helper, a FIFO, a file). The
  // descriptor is duplicated: the caller keeps and closes its own. It is switched to blocking mode.
  static bm::Result<std::unique_ptr<Pcap>> OpenOfflineFd(int fd);

  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  // Settings of an inactive live handle. Errors read "(errnum=N)".
  bm::Status SetSnaplen(int32_t n);
  bm::Status SetPromisc(int32_t flag);
  bm::Status SetTimeout(int32_t ms);
  bm::Status SetBufferSize(int32_t bytes);
  // pcap_activate; warnings are errors as much as failures.
  bm::Status Activate();
  // pcap_open_offline on FileName.
  bm::Status OpenFile();

  int32_t Datalink() const;
  bm::Error GetErr() const;
  // Compiles and installs a filter; answers its instruction count. Filters grows only on success.
  bm::Result<uint32_t> Setfilter(const std::string& text);

  // Runs libpcap's loop (count 0: until broken, failed or at the end of a file), decoding each
  // frame into Packet and calling callback with it. Nothing is allocated per frame. The frames of
  // one libpcap read form a WakeBatch (core/base/wake_batch.h). An exception thrown by the
  // callback breaks the loop and is rethrown here once libpcap has returned.
  void LoopWithCallbackAllocless(int count, LoopCallback callback);
  // The same delivering a private copy of each packet; every decode failure counts as "unknown".
  void LoopWithCallback(int count, SavedCallback callback);
  // One frame by pcap_next_ex; a decode failure counts as "unknown" and answers code 0.
  NextResult NextEx2();

  // Asks the running loop to end (it ends at libpcap's next check). Any thread; a no-op once the
  // handle is closed or was never opened.
  void BreakLoop();
  // libpcap's counters and the frame and decode-failure counts. Any thread. A file or stream
  // has no libpcap statistics: Received, Dropped and IfDropped are 0 for it.
  bm::Result<stat::Stat> Getstats();
  // Releases the libpcap handle; later calls do nothing.
  void Close();

  // Frames counted under status s since the handle opened (0 for status 0).
  uint32_t decodeErrors(pkt::PktDecodeStatus s) const;
  uint32_t captured() const { return pkt_cnt_.load(std::memory_order_relaxed); }

  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  TcpPacket Packet;
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;

 private:
  Pcap() = default;
  bm::Status readLinkInfo(bool close_on_bad_dlt);

  static void handleAllocless(unsigned char* user, const pcap_pkthdr* h, const unsigned char* b);
  static void handleSaved(unsigned char* user, const pcap_pkthdr* h, const unsigned char* b);
  void runLoop(int count,
               void (*handler)(unsigned char*, const pcap_pkthdr*, const unsigned char*));
  // Single writer (the capture thread): a plain load and store, no locked instruction.
  static void bump(std::atomic<uint32_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  LoopCallback loop_callback_;
  SavedCallback saved_callback_;
  ::pcap* cptr_ = nullptr;
  mutable bm::Mutex m_;
  int32_t datalink_type_ = -1;
  bool offline_ = false;  // a file or stream: libpcap has no statistics for it
  std::atomic<uint32_t> pkt_cnt_{0};
  std::atomic<uint32_t> pkt_err_[pkt::kNumDecodeStatus] = {};
  std::exception_ptr loop_error_;
};

// The devices libpcap lists, in its order, each with its IPv4 and IPv6 addresses; devices
// without one ("any", devices that are down) are left out. Runs under a process-wide lock.
bm::Result<std::vector<Interface>> FindAllDevs();
// The listed device named name, or the error "EOF".
bm::Result<Interface> FindOneDev(const std::string& name);

}  // namespace bm::proto::pcap
