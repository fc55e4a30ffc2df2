#include "agents/sys/ps/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <stop_token>

#include "agents/sys/privileges.h"
#include "core/base/panic.h"
#include "core/base/task.h"
#include "core/text/ascii.h"
#include "core/text/sprint.h"
#include "core/text/strconv.h"
#include "core/version/version.h"
#include "log/log.h"

namespace bm::sys::ps {

namespace {

int pidfdOpen(ns_pid pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int pollMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

// Waits until `fd` is readable, the wake descriptor is signalled, or the time is up. Answers 1
// for fd, 2 for the wake-up, 0 at the time-out.
int waitReadable(int fd, int wake_fd, Duration timeout) {
  SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    nfds_t n = fd >= 0 ? 2 : 1;
    Duration left = deadline - std::chrono::steady_clock::now();
    int r = ::poll(fds, n, pollMillis(std::max(left, Duration::zero())));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      return 0;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      return 2;
    }
    if (n == 2 && fds[1].revents != 0) {
      return 1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return 0;
    }
  }
}

}  // namespace

NetNamespaces::NetNamespaces(ProcFs proc, WatchdogOptions watchdog)
    : proc_(std::move(proc)), watchdog_options_(std::move(watchdog)) {}

NetNamespaces::~NetNamespaces() {
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
}

void NetNamespaces::EnableNamespaces() {
  if (host_inode_ != 0) {
    return;
  }
  Result<std::string> release = GetOsRelease(proc_.root() + "/sys/kernel/osrelease");
  if (!release) {
    return;
  }
  Result<version::Version> v = version::NewGeneric(*release);
  Result<version::Version> minimum = version::New("3.0.0");
  if (!v || !minimum || version::Compare(*v, *minimum) < 0) {
    return;
  }
  // Only process 1 tells which namespace is the host's. When it is hidden from the agent, the
  // agent's own namespace is no stand-in: the agent may itself run in a container, and would then
  // take host processes for container servers. Support stays off.
  host_inode_ = proc_.getNetNamespaceInode(1);
  if (host_inode_ == 0) {
    log::Debugf("net namespace of PID 1 unreadable: no namespace support");
  }
}

std::optional<Bindings> NetNamespaces::getProcessBindingsNS(ns_pid pid, bool resolve) const {
  if (!supported()) {
    return std::nullopt;
  }
  ns_inode inode = proc_.getNetNamespaceInode(pid);
  if (inode == 0 || inode == host_inode_) {
    return std::nullopt;  // a process in the host's namespace never matches
  }
  if (!proc_.netNamespaceOwnedByHost(pid)) {
    return std::nullopt;  // a namespace made by an unprivileged user is never a candidate
  }
  std::optional<std::string> name = proc_.getContainerName(pid);
  if (!name) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (const SocketRow& row : proc_.getListenSockets(pid)) {
    if (Result<std::string> addr = parseAddrFromProc(row[1])) {
      texts.push_back(std::move(*addr));
    }
  }
  std::vector<std::string_view> items(texts.begin(), texts.end());
  if (items.empty()) {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> bind = sanitizedBinds(items, resolve);
  if (!bind) {
    return std::nullopt;
  }
  return Bindings::make(std::move(*bind), std::move(*name));
}

std::vector<ns_pid> NetNamespaces::getBindingsPIDs(const std::optional<Bindings>& b) const {
  std::vector<ns_pid> out;
  DIR* d = ::opendir(proc_.root().c_str());
  if (d == nullptr) {
    return out;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), text::isDigitAscii)) {
      continue;
    }
    Result<uint64_t> pid = text::ParseUint(name, 10, 64);
    if (!pid || *pid <= 1) {
      continue;
    }
    struct stat st {};
    if (::stat((proc_.root() + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    if (Contains(getProcessBindingsNS(*pid, false), b)) {
      out.push_back(*pid);
    }
  }
  return out;
}

bool NetNamespaces::SetupNetNamespace(const std::optional<Bindings>& b) {
  if (!b || b->ns().empty()) {
    return setupNetNamespace(0, true);
  }
  std::vector<ns_pid> pids = getBindingsPIDs(b);
  if (pids.size() == 1) {
    return setupNetNamespace(pids[0], true);
  }
  if (pids.size() > 1) {
    log::Warnf("Bindings {} match {}>1 PIDs: {}", b->String(), pids.size(), text::ValueText(pids));
    return false;
  }
  log::Warnf("SetupNetNamespace cannot match bindings {}", b->String());
  return false;
}

bool NetNamespaces::setupNetNamespace(ns_pid pid, bool verbose) {
  ns_pid joined = joinedPid();
  if (pid == 0) {
    if (joined != 0) {
      log::Warnf("Cannot change non-default namespace {} to 0", joined);
      return false;
    }
    return true;
  }
  std::lock_guard lock(join_mu_);
  joined = joinedPid();
  if (joined != 0 && joined != pid) {
    throw Panic("setupNetNamespace: tried to join a 2nd namespace");
  }
  if (joined == 0) {
    return firstJoin(pid, verbose);
  }
  if (::setns(kept_fd_.get(), CLONE_NEWNET) != 0) {
    log::Debugf("setns: {}", errnoText(errno));
    log::Warnf("Cannot join net namespace of PID {}", pid);
    return false;
  }
  if (verbose) {
    log::Printf("Joined net namespace of PID {}", pid);
  }
  return true;
}

bool NetNamespaces::firstJoin(ns_pid pid, bool verbose) {
  Result<UniqueFd> fd = openCloexec(proc_.path(pid, "ns/net"), O_RDONLY);
  if (!fd) {
    log::Warnf("Cannot find net namespace of PID {}", pid);
    return false;
  }
  if (!proc_.netNamespaceOwnedByHost(pid, fd->get())) {
    log::Warnf("Cannot join net namespace of PID {}: not owned by the host's user namespace", pid);
    return false;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    log::Warnf("Cannot find net namespace of PID {}", pid);
    return false;
  }
  ns_inode inode = st.st_ino;
  // A descriptor of the process itself, so that its end is seen even when its id is reused. The
  // namespace is checked again after it is taken: when the process went away between the two
  // opens, the id may already name another process.
  // Process descriptors name processes of the running system, so only the real tree uses them.
  UniqueFd pidfd(proc_.root() == "/proc" ? pidfdOpen(pid) : -1);
  if (proc_.root() == "/proc" && !pidfd.valid() && errno != ENOSYS) {
    log::Warnf("Cannot find net namespace of PID {}", pid);
    return false;
  }
  if (proc_.getNetNamespaceInode(pid) != inode) {
    log::Warnf("Cannot find net namespace of PID {}", pid);
    return false;
  }

  std::promise<int> joined;
  std::future<int> result = joined.get_future();
  int ns_fd = fd->get();
  std::jthread thread = goPlain(
      "pidWatchdog",
      [this, pid, ns_fd, inode, &joined, pidfd = std::move(pidfd)](std::stop_token stop) mutable {
        int err = ::setns(ns_fd, CLONE_NEWNET) == 0 ? 0 : errno;
        joined.set_value(err);
        if (err == 0) {
          pidWatchdog(std::move(stop), pid, std::move(pidfd), inode);
        }
      });
  int err = result.get();
  if (err != 0) {
    thread.join();
    log::Debugf("setns: {}", errnoText(err));
    log::Warnf("Cannot join net namespace of PID {}", pid);
    return false;
  }
  if (verbose) {
    log::Printf("Joined net namespace of PID {}", pid);
  }
  kept_fd_ = std::move(*fd);
  watchdog_ = std::move(thread);
  joined_pid_.store(pid, std::memory_order_release);
  return true;
}

void NetNamespaces::pidWatchdog(std::stop_token stop, ns_pid pid, UniqueFd pidfd, ns_inode inode) {
  log::Debugf("pidWatchdog({})", pid);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) {
    throw Panic(fmt::format("pidWatchdog: eventfd: {}", errnoText(errno)));
  }
  int wake_fd = wake.get();
  std::stop_callback on_stop(stop, [wake_fd] {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });
  while (true) {
    int r = waitReadable(pidfd.get(), wake_fd, watchdog_options_.poll);
    if (r == 2) {
      return;
    }
    bool gone = r == 1;
    if (!pidfd.valid()) {
      // Without process descriptors: the id now names no process, or one in another namespace.
      gone = proc_.getNetNamespaceInode(pid) != inode;
    }
    if (gone) {
      break;
    }
  }
  log::Warnf("PID {} disappeared, exiting in 10 seconds", pid);
  if (waitReadable(-1, wake_fd, watchdog_options_.exit_delay) == 2) {
    return;
  }
  watchdog_options_.exit(0);
}

Release NetNamespaces::SetDefaultNetNamespace() {
  ns_pid pid = joinedPid();
  if (pid == 0) {
    return [] {};
  }
  if (::setns(kept_fd_.get(), CLONE_NEWNET) != 0) {
    log::Debugf("setns: {}", errnoText(errno));
    log::Warnf("Cannot join net namespace of PID {}", pid);
  }
  return [] {};
}

NetNamespaces& processNamespaces() {
  static NetNamespaces* instance = [] {
    auto* n = new NetNamespaces();
    n->EnableNamespaces();
    return n;
  }();
  return *instance;
}

bool SetupNetNamespace(const std::optional<Bindings>& b) {
  return processNamespaces().SetupNetNamespace(b);
}

Release SetDefaultNetNamespace() { return processNamespaces().SetDefaultNetNamespace(); }

}  // namespace bm::sys::ps
