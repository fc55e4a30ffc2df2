// The capture helper's process: the program that passed the permission check, run from the very
// descriptor that was checked (execveat with AT_EMPTY_PATH), with nothing of the agent but its
// standard error: the environment is PATH alone (no BM_* variable, which may hold the API token),
// standard input is /dev/null, standard output the capture pipe, every other descriptor closed,
// no signal blocked and SIGPIPE back at its default action.
//
// Start it from a flow that lives as long as the process (the start-up's main flow): the helper's
// parent-death signal follows the thread that started it. Wait and Kill may be called from any
// thread; Kill never signals a process that has been reaped, so a reused process id is safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/bm-dump/client/client.h"
#include "core/base/done.h"
#include "core/base/mutex.h"
#include "core/base/result.h"

namespace bm::proto::tcp::sniffer::helper {

// The only environment the helper gets.
inline constexpr const char* kHelperEnvironment = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The helper's arguments after argv[0]: "-i any -B <MiB> -s <snaplen> -q -p -n -w - -f <filter>",
// the buffer length given in bytes and passed in whole MiB.
std::vector<std::string> HelperArgs(int64_t bufferLength, int32_t snapLength,
                                    const std::string& filter);

// Go's text of a process's end as its Wait reports it: "<nil>" for exit code 0, "exit status N",
// "signal: killed" (with " (core dumped)" when it dumped core).
std::string WaitStatusText(int status);

class HelperProcess {
 public:
  // Runs `exe` with argv[0] = its path and `args`, standard output on `stdoutFd` and standard
  // error on `stderrFd`. A failed start answers Go's form "fork/exec <path>: <reason>".
  static Result<std::shared_ptr<HelperProcess>> Start(const bm_dump::client::CheckedExecutable& exe,
                                                      const std::vector<std::string>& args,
                                                      int stdoutFd, int stderrFd = 2);

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the end and reaps the process; answers WaitStatusText of it. Call from one thread.
  std::string Wait();
  // SIGKILL, unless the process has already been reaped.
  void Kill();

  explicit HelperProcess(pid_t pid) : pid_(pid) {}

 private:
  const pid_t pid_;
  bm::Mutex mu_;  // guards reaped_ against Kill
  bool reaped_ = false;
};

// The helper's two plain tasks. The watcher waits until `exited` (the sniffer's run has ended) is
// closed, writes the plain line "sniffer exited, killing helper" and kills the helper. The waiter
// waits for the helper's end, writes the plain line "bm-dump finished with exit code: <outcome>"
// and calls `onEnd` (the agent's SelfInterrupt). Both hold the process until they end.
void StartHelperTasks(std::shared_ptr<HelperProcess> process, std::shared_ptr<Done> exited,
                      std::function<void()> onEnd);

}  // namespace bm::proto::tcp::sniffer::helper
