// Unix stream sockets for the IPC link with the metrics agent, as Go's runtime behaves for them.
// A connection is one shared object: "closing" it is shutdown(SHUT_RDWR), which wakes a thread
// blocked in a read or write on it, and the descriptor itself is closed only when the last user
// lets go, so its number is never reused under a blocked call. Writes never raise SIGPIPE and have
// one deadline for the whole record; connects have a time-out too. Every descriptor is
// close-on-exec. All calls are safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/base/process.h"
#include "core/base/result.h"
#include "core/gob/gob.h"

namespace bm::common {

// The bound on a connect and on writing one record.
inline constexpr std::chrono::milliseconds kIpcTimeout{5000};

class IpcConn final : public gob::ByteSource {
 public:
  IpcConn(UniqueFd fd, std::string path, uid_t peer_uid)
      : fd_(std::move(fd)), path_(std::move(path)), peer_uid_(peer_uid) {}

  // Reads what is there (waiting for at least one byte); 0 at the end of the stream.
  Result<size_t> read(uint8_t* buf, size_t n) override;
  // Writes all of `bytes` within `timeout`; a peer that stops reading is a write error.
  Status writeAll(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout = kIpcTimeout);
  // Shuts the connection down (once); blocked reads and writes return.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // A conversation marks a record it read whole; a record written whole is marked here. The
  // connector takes a connection that carried a record for one that lived.
  void noteRecord() { records_.store(true, std::memory_order_relaxed); }
  bool carriedRecord() const { return records_.load(std::memory_order_relaxed); }

  uid_t peerUid() const { return peer_uid_; }
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
  uid_t peer_uid_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> records_{false};
};

using IpcConnPtr = std::shared_ptr<IpcConn>;

// Whether a peer running as `uid` may be talked to: root, or our own user.
bool trustedPeer(uid_t uid);

// The outcome of a connect: a connection, or the error; `refused` marks a connection made and
// then dropped because its peer is not trusted (the error says so).
struct DialResult {
  IpcConnPtr conn;
  Error error;
  bool refused = false;
};

// Connects to the socket at `path`, within `timeout` (a listener whose backlog is full makes a
// connect wait).
DialResult dialUnix(const std::string& path, std::chrono::milliseconds timeout = kIpcTimeout);

// A listening socket; close() wakes a blocked accept.
class IpcListener {
 public:
  // Listens on `path`; the error as Go words it ("listen unix PATH: bind: ...").
  static Result<std::shared_ptr<IpcListener>> listen(const std::string& path);

  // The next connection, or the error (after close(), always one).
  Result<IpcConnPtr> accept();
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  const std::string& path() const { return path_; }

  IpcListener(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

 private:
  UniqueFd fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// The user the peer of a connected socket runs as (SO_PEERCRED).
Result<uid_t> peerUid(int fd);

}  // namespace bm::common
