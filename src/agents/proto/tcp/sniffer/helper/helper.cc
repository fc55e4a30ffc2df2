#include "agents/proto/tcp/sniffer/helper/helper.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/base/process.h"
#include "core/base/task.h"
#include "core/text/errno.h"
#include "log/log.h"

namespace bm::proto::tcp::sniffer::helper {

namespace {

// Go's names of the Linux signals (syscall.Signal's String).
const char* goSignalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) {
    return kNames[sig];
  }
  return nullptr;
}

// In the child between fork and exec: only async-signal-safe calls. Reports errno through
// `status_fd` (close-on-exec, so a successful exec closes it with nothing written).
[[noreturn]] void execChild(int exe_fd, char* const* argv, char* const* envp, int null_fd,
                            int stdout_fd, int stderr_fd, int status_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // dup2 onto itself keeps close-on-exec, so that case clears it by hand.
  auto place = [](int fd, int target) {
    if (fd == target) {
      return ::fcntl(fd, F_SETFD, 0) == 0 ? 1 : 0;
    }
    return ::dup2(fd, target) == target ? 1 : 0;
  };
  int ok = place(stderr_fd, 2) & place(null_fd, 0) & place(stdout_fd, 1);
  int err = errno;
  if (ok == 1) {
    // dup2 clears close-on-exec on 0..2; everything above is closed by the exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      err = errno;
      ok = 0;
    }
  }
  if (ok == 1) {
    ::syscall(SYS_execveat, exe_fd, "", argv, envp, AT_EMPTY_PATH);
    err = errno;
  }
  ssize_t ignored = ::write(status_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::vector<std::string> HelperArgs(int64_t bufferLength, int32_t snapLength,
                                    const std::string& filter) {
  return {"-i",  "any",
          "-B",  std::to_string(bufferLength / 1048576),
          "-s",  std::to_string(snapLength),
          "-q",  "-p",
          "-n",  "-w",
          "-",   "-f",
          filter};
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "<nil>" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = goSignalName(sig);
    std::string text =
        "signal: " + (name != nullptr ? std::string(name) : "signal " + std::to_string(sig));
    if (WCOREDUMP(status)) {
      text += " (core dumped)";
    }
    return text;
  }
  return "exit status " + std::to_string(status);
}

Result<std::shared_ptr<HelperProcess>> HelperProcess::Start(
    const bm_dump::client::CheckedExecutable& exe, const std::vector<std::string>& args,
    int stdoutFd, int stderrFd) {
  const std::string& path = exe.path();
  auto fail = [&](int err) { return Err("fork/exec " + path + ": " + text::ErrnoText(err)); };

  // Everything the child needs is made before the fork.
  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(path);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::string env_store = kHelperEnvironment;
  char* envp[] = {env_store.data(), nullptr};

  Result<UniqueFd> null_fd = openCloexec("/dev/null", O_RDWR);
  if (!null_fd) {
    return Err("fork/exec " + path + ": " + null_fd.error().text());
  }
  Result<Pipe> status = pipeCloexec();
  if (!status) {
    return Err("fork/exec " + path + ": " + status.error().text());
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    return fail(errno);
  }
  if (pid == 0) {
    execChild(exe.fd(), argv.data(), envp, null_fd->get(), stdoutFd, stderrFd,
              status->write_end.get());
  }
  status->write_end.reset();
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(status->read_end.get(), &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail(got == sizeof child_err ? child_err : EIO);
  }
  return std::make_shared<HelperProcess>(pid);
}

std::string HelperProcess::Wait() {
  // Wait without reaping, so that Kill can still tell a live (or zombie) child by its id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return WaitStatusText(status);
}

void HelperProcess::Kill() {
  std::lock_guard lock(mu_);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
  }
}

void StartHelperTasks(std::shared_ptr<HelperProcess> process, std::shared_ptr<Done> exited,
                      std::function<void()> onEnd) {
  goPlain("helperExitWatcher", [process, exited] {
    exited->wait();
    log::plainLogger().Println("sniffer exited, killing helper");
    process->Kill();
  }).detach();
  goPlain("helperWaiter", [process, onEnd = std::move(onEnd)] {
    std::string outcome = process->Wait();
    log::plainLogger().Println("bm-dump finished with exit code:", outcome);
    if (onEnd) {
      onEnd();
    }
  }).detach();
}

}  // namespace bm::proto::tcp::sniffer::helper
