// Joining a containerised Redis server's network namespace.
//
// The binding option names the container ("HN=<12 hex>@(...)") and the addresses its server
// listens on. SetupNetNamespace finds the one process outside the host's namespace whose container
// name and listening sockets match, and joins its network namespace once in the life of the
// process. The join runs on a thread of its own, which then watches the process; the namespace's
// descriptor is kept open, so later joins (SetDefaultNetNamespace, RunInNetNamespace) put a thread
// into that very namespace and a reused process id can never lead anywhere else. Only the threads
// that capture, list devices or resolve bindings on a device join; every other thread stays in the
// host's namespace.
//
// Only a namespace owned by the host's initial user namespace is ever a candidate: one that a
// local user created (unshare -Urn) is never joined, whatever it is called or listens on.
//
// The agent uses one process-wide instance (processNamespaces()); its state is written at start-up
// before the capture threads exist and only read afterwards. Tests make their own instance over a
// fake /proc tree.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/procinfo.h"
#include "core/base/mutex.h"
#include "core/base/process.h"
#include "core/base/time.h"
#include "core/rtprof/rtprof.h"

namespace bm::sys::ps {

// How the watchdog of the joined process behaves; tests shorten the times and catch the exit.
struct WatchdogOptions {
  Duration poll = 5 * kSecond;
  Duration exit_delay = 10 * kSecond;
  std::function<void(int code)> exit = [](int code) { exitNow(code); };
};

// Undoes what SetDefaultNetNamespace did to the calling task. The thread stays in the joined
// namespace; there is no pinning to undo, as every task here is its own thread.
using Release = std::function<void()>;

class NetNamespaces {
 public:
  explicit NetNamespaces(ProcFs proc = ProcFs(), WatchdogOptions watchdog = {});
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  const ProcFs& proc() const { return proc_; }

  // Switches namespace support on when the kernel release (sys/kernel/osrelease under the root)
  // is at least 3.0.0: the host's namespace inode becomes the one of process 1 (the agent's own
  // when process 1 is hidden from it).
  void EnableNamespaces();
  bool supported() const { return host_inode_ != 0; }
  ns_inode hostInode() const { return host_inode_; }

  // The bindings of a process in a container's namespace (not the host's, owned by the initial
  // user namespace, with a container name), its listening items in descriptor order; nothing
  // otherwise.
  std::optional<Bindings> getProcessBindingsNS(ns_pid pid, bool resolve) const;
  // The processes above 1, in name order, whose bindings contain the requested ones.
  std::vector<ns_pid> getBindingsPIDs(const std::optional<Bindings>& b) const;

  // True when the agent may go on: no namespace asked for, or the asked one joined.
  bool SetupNetNamespace(const std::optional<Bindings>& b);
  // Joins `pid`'s namespace (0: stay in the default one). A first join runs on the watchdog's own
  // thread; asking again for the joined pid joins the kept namespace on the calling thread. A
  // second, different pid throws Panic.
  bool setupNetNamespace(ns_pid pid, bool verbose);

  // Puts the calling thread into the joined namespace (nothing when none is joined).
  Release SetDefaultNetNamespace();

  // 0 while nothing is joined.
  ns_pid joinedPid() const { return joined_pid_.load(std::memory_order_acquire); }

  // Runs fn on a thread inside the joined namespace and answers its result; with nothing joined,
  // runs it on the calling thread. An exception of fn is rethrown here. The calling thread never
  // changes namespace.
  template <class F>
  std::invoke_result_t<F&> RunInNetNamespace(F&& fn);

 private:
  bool firstJoin(ns_pid pid, bool verbose);
  void pidWatchdog(std::stop_token stop, ns_pid pid, UniqueFd pidfd, ns_inode inode);

  ProcFs proc_;
  WatchdogOptions watchdog_options_;
  ns_inode host_inode_ = 0;
  bm::Mutex join_mu_;  // serialises joins at start-up
  UniqueFd kept_fd_;   // the joined namespace, open for the life of the instance
  std::atomic<ns_pid> joined_pid_{0};
  std::jthread watchdog_;
};

// Runs enter() and then fn on a new thread and answers fn's result; an exception of either is
// rethrown on the calling thread, which never changes namespace.
template <class Enter, class F>
std::invoke_result_t<F&> runOnOwnThread(Enter&& enter, F&& fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  rtprof::noteThreadCreate();
  std::thread([&] {
    try {
      enter();
      if constexpr (std::is_void_v<R>) {
        fn();
        result = true;
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }).join();
  if (error) {
    std::rethrow_exception(error);
  }
  if constexpr (!std::is_void_v<R>) {
    return std::move(*result);
  }
}

template <class F>
std::invoke_result_t<F&> NetNamespaces::RunInNetNamespace(F&& fn) {
  if (joinedPid() == 0) {
    return fn();
  }
  return runOnOwnThread([this] { SetDefaultNetNamespace()(); }, fn);
}

// The process-wide instance over "/proc", namespace support switched on at its first use. Never
// destroyed.
NetNamespaces& processNamespaces();

// The operations of the process-wide instance.
bool SetupNetNamespace(const std::optional<Bindings>& b);
Release SetDefaultNetNamespace();
template <class F>
std::invoke_result_t<F&> RunInNetNamespace(F&& fn) {
  return processNamespaces().RunInNetNamespace(std::forward<F>(fn));
}

}  // namespace bm::sys::ps
