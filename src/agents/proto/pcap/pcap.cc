#include "agents/proto/pcap/pcap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/mutex.h"
#include "core/base/process.h"
#include "core/base/wake_batch.h"
#include "log/log.h"

namespace bm::proto::pcap {

namespace {

constexpr std::string_view kClosedText = "capture handle is closed";
// Frames of a capture file handled as one batch.
constexpr int kFileBatch = 4096;

// libpcap's error-buffer text (an empty text when libpcap left none).
std::string bufText(const char* errbuf) {
  return std::string(errbuf, strnlen(errbuf, PCAP_ERRBUF_SIZE));
}

bm::Error codeError(int rc) { return bm::Error(fmt::format("{}(errnum={})", "", rc)); }

// A stream libpcap reads frames from is used by one thread only (the capture loop, then its close
// on the same thread), so stdio's own lock is dropped: libpcap reads each frame with two freads,
// and each took and released that lock, two atomic operations per read that cost several percent
// of the capture thread on unpipelined traffic. Answers `fp`.
FILE* withoutStdioLock(FILE* fp) {
  __fsetlocking(fp, FSETLOCKING_BYCALLER);
  return fp;
}

bm::Mutex& listingLock() {
  static bm::Mutex* m = new bm::Mutex;  // never destroyed: listing may run during exit
  return *m;
}

}  // namespace

PcapOpen Pcap::Create(const std::string& device) {
  PcapOpen out{std::unique_ptr<Pcap>(new Pcap), bm::Ok()};
  out.pcap->Device = device;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  out.pcap->cptr_ = pcap_create(device.c_str(), errbuf);
  if (out.pcap->cptr_ == nullptr) {
    out.err = bm::Err(bufText(errbuf));
  }
  return out;
}

PcapOpen Pcap::OpenOffline(const std::string& name) {
  PcapOpen out{std::unique_ptr<Pcap>(new Pcap), bm::Ok()};
  out.pcap->FileName = name;
  out.err = out.pcap->OpenFile();
  return out;
}

bm::Result<std::unique_ptr<Pcap>> Pcap::OpenOfflineFd(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) {
    return bm::Err(bm::errnoText(errno));
  }
  if ((flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return bm::Err(bm::errnoText(errno));
  }
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own == -1) {
    return bm::Err(bm::errnoText(errno));
  }
  FILE* fp = fdopen(own, "rb");
  if (fp == nullptr) {
    int e = errno;
    close(own);
    return bm::Err(bm::errnoText(e));
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  ::pcap* p = pcap_fopen_offline(withoutStdioLock(fp), errbuf);
  if (p == nullptr) {
    fclose(fp);
    return bm::Err(bufText(errbuf));
  }
  std::unique_ptr<Pcap> out(new Pcap);
  out->offline_ = true;
  out->cptr_ = p;  // pcap_close closes fp and with it the duplicate
  if (auto st = out->readLinkInfo(true); !st) {
    return tl::unexpected(st.error());
  }
  return out;
}

Pcap::~Pcap() { Close(); }

bm::Status Pcap::readLinkInfo(bool close_on_bad_dlt) {
  Snaplen = pcap_snapshot(cptr_);
  int32_t dlt = pcap_datalink(cptr_);
  if (dlt < 0) {
    if (close_on_bad_dlt) {
      Close();
    }
    return bm::Err(fmt::format("invalid DLT {}", dlt));
  }
  datalink_type_ = dlt;
  return bm::Ok();
}

bm::Status Pcap::SetSnaplen(int32_t n) {
  if (cptr_ == nullptr) {
    return bm::Err(std::string(kClosedText));
  }
  if (int rc = pcap_set_snaplen(cptr_, n); rc != 0) {
    return tl::unexpected(codeError(rc));
  }
  Snaplen = n;
  return bm::Ok();
}

bm::Status Pcap::SetPromisc(int32_t flag) {
  if (cptr_ == nullptr) {
    return bm::Err(std::string(kClosedText));
  }
  if (int rc = pcap_set_promisc(cptr_, flag); rc != 0) {
    return tl::unexpected(codeError(rc));
  }
  Promisc = flag;
  return bm::Ok();
}

bm::Status Pcap::SetTimeout(int32_t ms) {
  if (cptr_ == nullptr) {
    return bm::Err(std::string(kClosedText));
  }
  if (int rc = pcap_set_timeout(cptr_, ms); rc != 0) {
    return tl::unexpected(codeError(rc));
  }
  Timeout = ms;
  return bm::Ok();
}

bm::Status Pcap::SetBufferSize(int32_t bytes) {
  if (bytes < 0) {
    return bm::Err("negative buffer size");
  }
  if (cptr_ == nullptr) {
    return bm::Err(std::string(kClosedText));
  }
  if (int rc = pcap_set_buffer_size(cptr_, bytes); rc < 0) {
    return tl::unexpected(codeError(rc));
  }
  return bm::Ok();
}

bm::Status Pcap::Activate() {
  if (cptr_ == nullptr) {
    return bm::Err(std::string(kClosedText));
  }
  // Warnings (positive codes, such as a promiscuous mode that is not supported) are refused too.
  if (int rc = pcap_activate(cptr_); rc != 0) {
    return tl::unexpected(codeError(rc));
  }
  int32_t dlt = pcap_datalink(cptr_);
  if (dlt < 0) {
    return bm::Err(fmt::format("invalid DLT {}", dlt));
  }
  datalink_type_ = dlt;
  return bm::Ok();
}

bm::Status Pcap::OpenFile() {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  ::pcap* p = nullptr;
  if (FileName == "-") {
    p = pcap_open_offline(FileName.c_str(), errbuf);  // standard input
  } else {
    // A file is read through a large buffer: the default one is a page, a system call for every
    // few frames. The texts of a failed open are libpcap's own.
    FILE* fp = std::fopen(FileName.c_str(), "rbe");
    if (fp == nullptr) {
      char reason[256];
      return bm::Err(fmt::format("{}: {}", FileName, strerror_r(errno, reason, sizeof reason)));
    }
    std::setvbuf(fp, nullptr, _IOFBF, size_t{1} << 20);
    p = pcap_fopen_offline(withoutStdioLock(fp), errbuf);
    if (p == nullptr) {
      std::fclose(fp);
    }
  }
  if (p == nullptr) {
    return bm::Err(bufText(errbuf));
  }
  Close();
  cptr_ = p;
  offline_ = true;
  return readLinkInfo(true);
}

int32_t Pcap::Datalink() const { return cptr_ == nullptr ? -1 : pcap_datalink(cptr_); }

bm::Error Pcap::GetErr() const {
  if (cptr_ == nullptr) {
    return bm::Error(std::string(kClosedText));
  }
  return bm::Error(std::string(pcap_geterr(cptr_)));
}

bm::Result<uint32_t> Pcap::Setfilter(const std::string& text) {
  if (cptr_ == nullptr) {
    return bm::Err(std::string(kClosedText));
  }
  bpf_program prog{};
  if (pcap_compile(cptr_, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) {
    return tl::unexpected(GetErr());
  }
  if (pcap_setfilter(cptr_, &prog) == -1) {
    pcap_freecode(&prog);
    return tl::unexpected(GetErr());
  }
  uint32_t n = prog.bf_len;
  pcap_freecode(&prog);
  Filters.push_back(text);
  return n;
}

void Pcap::handleAllocless(unsigned char* user, const pcap_pkthdr* h, const unsigned char* b) {
  auto* self = reinterpret_cast<Pcap*>(user);
  bump(self->pkt_cnt_);
  if (self->loop_error_) {
    return;  // the loop is ending with the callback's exception
  }
  pkt::PktHeader ph{h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len};
  auto st = pkt::NewPacketAllocless(ph, std::span<const uint8_t>(b, h->caplen),
                                    self->datalink_type_, self->Packet);
  if (st != pkt::PktDecodeStatus::kOk) {
    bump(self->pkt_err_[std::min<size_t>(static_cast<size_t>(st), pkt::kNumDecodeStatus - 1)]);
    return;
  }
  // No exception may unwind through libpcap: keep it, break the loop, rethrow after pcap_loop.
  try {
    if (self->loop_callback_(self->Packet)) {
      self->BreakLoop();
    }
  } catch (...) {
    self->loop_error_ = std::current_exception();
    pcap_breakloop(self->cptr_);
  }
}

void Pcap::handleSaved(unsigned char* user, const pcap_pkthdr* h, const unsigned char* b) {
  auto* self = reinterpret_cast<Pcap*>(user);
  bump(self->pkt_cnt_);
  if (self->loop_error_) {
    return;
  }
  try {
    pkt::PktHeader ph{h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len};
    auto st = pkt::NewPacketAllocless(ph, std::span<const uint8_t>(b, h->caplen),
                                      self->datalink_type_, self->Packet);
    if (st != pkt::PktDecodeStatus::kOk) {
      bump(self->pkt_err_[static_cast<size_t>(pkt::PktDecodeStatus::kUnknown)]);
      return;
    }
    pkt::SavedPacket saved(self->Packet);
    if (self->saved_callback_(saved)) {
      self->BreakLoop();
    }
  } catch (...) {
    self->loop_error_ = std::current_exception();
    pcap_breakloop(self->cptr_);
  }
}

void Pcap::runLoop(int count,
                   void (*handler)(unsigned char*, const pcap_pkthdr*, const unsigned char*)) {
  if (cptr_ == nullptr) {
    return;
  }
  loop_error_ = nullptr;
  // pcap_loop's own loop, one read at a time, so that the frames of one read are one batch: the
  // wake-ups their sends owe to parked consumers (and the work of a cooperative executor) go out
  // once per read. A capture file is read in runs of kFileBatch frames; a stream that is not a
  // regular file one frame at a time, since a longer read could wait in the middle of a run for
  // frames that have not been written yet.
  int per_read = -1;
  if (offline_) {
    struct stat st {};
    FILE* f = pcap_file(cptr_);
    per_read = f != nullptr && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? kFileBatch : 1;
  }
  int rc = 0;
  int left = count;
  while (true) {
    const int want = count > 0 && (per_read <= 0 || left < per_read) ? left : per_read;
    {
      WakeBatch batch;
      rc = pcap_dispatch(cptr_, want, handler, reinterpret_cast<unsigned char*>(this));
    }
    // A failed callback breaks the loop: like pcap_loop, go on to the read that answers the break,
    // so that no break is left pending for the next loop.
    if (rc < 0 || (rc == 0 && offline_)) {
      break;  // an error, a break, or the end of the file
    }
    if (count > 0) {
      left -= rc;
      if (left <= 0) {
        rc = 0;
        break;
      }
    }
  }
  if (loop_error_) {
    std::exception_ptr e = std::exchange(loop_error_, nullptr);
    std::rethrow_exception(e);
  }
  if (rc == PCAP_ERROR) {
    log::Warnf("pcap_loop failure: {}", GetErr().text());
  }
}

void Pcap::LoopWithCallbackAllocless(int count, LoopCallback callback) {
  loop_callback_ = std::move(callback);
  runLoop(count, &Pcap::handleAllocless);
}

void Pcap::LoopWithCallback(int count, SavedCallback callback) {
  saved_callback_ = std::move(callback);
  runLoop(count, &Pcap::handleSaved);
}

NextResult Pcap::NextEx2() {
  if (cptr_ == nullptr) {
    return NextResult{std::nullopt, PCAP_ERROR};
  }
  if (datalink_type_ == -1) {
    datalink_type_ = pcap_datalink(cptr_);
  }
  pcap_pkthdr* h = nullptr;
  const unsigned char* b = nullptr;
  int rc = pcap_next_ex(cptr_, &h, &b);
  if (rc != 1) {
    return NextResult{std::nullopt, rc};
  }
  bump(pkt_cnt_);
  pkt::PktHeader ph{h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len};
  if (pkt::NewPacketAllocless(ph, std::span<const uint8_t>(b, h->caplen), datalink_type_, Packet) !=
      pkt::PktDecodeStatus::kOk) {
    bump(pkt_err_[static_cast<size_t>(pkt::PktDecodeStatus::kUnknown)]);
    return NextResult{std::nullopt, 0};
  }
  return NextResult{pkt::SavedPacket(Packet), 1};
}

void Pcap::BreakLoop() {
  std::lock_guard lock(m_);
  if (cptr_ != nullptr) {
    pcap_breakloop(cptr_);
  }
}

bm::Result<stat::Stat> Pcap::Getstats() {
  pcap_stat ps{};
  {
    // Under the lock so that a Close on the capture thread cannot free the handle meanwhile.
    std::lock_guard lock(m_);
    if (cptr_ == nullptr) {
      return bm::Err(std::string(kClosedText));
    }
    // libpcap keeps no statistics for files and streams; their counters are ours alone.
    if (!offline_ && pcap_stats(cptr_, &ps) == -1) {
      return tl::unexpected(GetErr());
    }
  }
  stat::Stat s;
  for (size_t i = 1; i < pkt::kNumDecodeStatus; ++i) {
    uint32_t n = pkt_err_[i].load(std::memory_order_relaxed);
    if (n != 0) {
      s.DecodeErr.emplace(std::string(pkt::String(static_cast<pkt::PktDecodeStatus>(i))), n);
    }
  }
  s.Captured = pkt_cnt_.load(std::memory_order_relaxed);
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return s;
}

void Pcap::Close() {
  std::lock_guard lock(m_);
  if (cptr_ != nullptr) {
    pcap_close(cptr_);
    cptr_ = nullptr;
  }
}

uint32_t Pcap::decodeErrors(pkt::PktDecodeStatus s) const {
  auto i = static_cast<size_t>(s);
  return i < pkt::kNumDecodeStatus ? pkt_err_[i].load(std::memory_order_relaxed) : 0;
}

bm::Result<std::vector<Interface>> FindAllDevs() {
  std::lock_guard lock(listingLock());
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, errbuf) != 0 || all == nullptr) {
    if (all != nullptr) {
      pcap_freealldevs(all);
    }
    return bm::Err(bufText(errbuf));
  }
  std::vector<Interface> out;
  for (pcap_if_t* d = all; d != nullptr; d = d->next) {
    if (d->name == nullptr || d->name[0] == '\0') {
      break;
    }
    Interface itf;
    itf.Name = d->name;
    if (d->description != nullptr) {
      itf.Description = d->description;
    }
    itf.Flags = kFlagUp;
    if ((d->flags & PCAP_IF_LOOPBACK) != 0) {
      itf.Flags |= kFlagLoopback;
      itf.HardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
    } else {
      itf.HardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    }
    for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) {
        continue;
      }
      int family = a->addr->sa_family;
      if (family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        itf.Addresses.emplace_back(p, p + 4);
      } else if (family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        itf.Addresses.emplace_back(p, p + 16);
      } else {
        log::Debugf("Unsupported address type {}", family);
      }
    }
    if (!itf.Addresses.empty()) {
      out.push_back(std::move(itf));
    }
  }
  pcap_freealldevs(all);
  return out;
}

bm::Result<Interface> FindOneDev(const std::string& name) {
  auto all = FindAllDevs();
  if (all) {
    for (auto& itf : *all) {
      if (itf.Name == name) {
        return std::move(itf);
      }
    }
  }
  return bm::Err("EOF");
}

}  // namespace bm::proto::pcap
