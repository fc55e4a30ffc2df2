// Our own client of the local system log: one RFC 3164 message per line,
// "<PRI>Mmm dd hh:mm:ss tag[pid]: msg\n", sent as a datagram to the syslog socket (a stream
// connection when the socket is a stream socket). Using glibc's syslog(3) instead would hide an
// unusable socket until the first line; dialling here reports it at start-up.
//
// Any thread may write; writes are serialised by the writer's own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/mutex.h"
#include "core/base/process.h"
#include "core/base/result.h"
#include "core/base/time.h"

namespace bm::log {

inline constexpr const char* kSyslogSocket = "/dev/log";
inline constexpr int kSyslogFacilityUser = 1 << 3;
inline constexpr int kSyslogSeverityInfo = 6;

class SyslogWriter {
 public:
  // Connects to the socket at `socket_path`; "Unix syslog delivery error" when it cannot be used.
  // The clock gives the message time stamps; it must outlive the writer.
  static Result<std::unique_ptr<SyslogWriter>> dial(int priority, std::string tag,
                                                    std::string socket_path = kSyslogSocket,
                                                    const Clock& clock = systemClock());

  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Sends `msg` as one message (a newline is added when it has none). On a send error the
  // writer connects again once and resends.
  Status write(std::string_view msg);

  // The message as sent at `t` by process `pid`.
  static std::string frame(int priority, std::string_view tag, Time t, int pid,
                           std::string_view msg);

 private:
  SyslogWriter(int priority, std::string tag, std::string socket_path, const Clock& clock);
  Status connect();
  bool send(std::string_view data);

  const int priority_;
  const std::string tag_;
  const std::string socket_path_;
  const Clock& clock_;
  bm::Mutex mu_;
  UniqueFd fd_;
};

}  // namespace bm::log
