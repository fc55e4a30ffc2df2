#include "core/signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/chan.h"
#include "core/base/mutex.h"
#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/base/task.h"
#include "core/rtprof/rtprof.h"

namespace bm::signals {

namespace {

constexpr int kHandled[] = {SIGHUP, SIGINT, SIGTERM};

// Never destroyed: the listening thread and the handler use it until the process ends.
struct Service {
  bm::Mutex mu;
  Chan<int>* queue = nullptr;  // made by HandleStandardSignals, never freed
  std::string fatal_exit_msg;
  std::atomic<bool> listening{false};
};

Service& service() {
  static Service* s = new Service();
  return *s;
}

sigset_t handledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kHandled) {
    sigaddset(&set, sig);
  }
  return set;
}

// What the signal would have done had nobody taken it: its default action, which ends the process.
[[noreturn]] void dieByDefaultAction(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  exitNow(128 + sig);  // not reached unless the signal was held back somehow
}

void deliver(int sig) {
  Service& s = service();
  std::unique_lock lock(s.mu);
  if (s.queue == nullptr) {
    lock.unlock();
    dieByDefaultAction(sig);
  }
  (void)s.queue->trySend(sig);  // a full queue drops the signal
}

void listenLoop() {
  setThreadName("signals");
  sigset_t set = handledSet();
  // Keep the signals away from this thread's default delivery even if the caller forgot to block.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) == 0) {
      deliver(sig);
    }
  }
}

}  // namespace

void Listen() {
  Service& s = service();
  if (s.listening.exchange(true)) {
    return;
  }
  try {
    rtprof::noteThreadCreate();
    std::thread(listenLoop).detach();
  } catch (const std::system_error&) {
    // Without the thread the signals stay blocked and pending; allow a later call to try again.
    s.listening.store(false);
  }
}

void HandleStandardSignals(const Handler& handler) {
  Service& s = service();
  Chan<int>* queue;
  {
    std::lock_guard lock(s.mu);
    if (s.queue != nullptr) {
      throw Panic("HandleStandardSignals called twice");
    }
    s.queue = new Chan<int>(1);
    queue = s.queue;
  }
  Listen();
  for (;;) {
    std::optional<int> sig = queue->recv();
    if (sig) {
      handler(*sig);
    }
  }
}

bool SelfInterrupt() {
  Service& s = service();
  std::lock_guard lock(s.mu);
  if (s.queue == nullptr) {
    return false;
  }
  return s.queue->trySend(SIGINT);
}

bool Handling() {
  Service& s = service();
  std::lock_guard lock(s.mu);
  return s.queue != nullptr;
}

std::string GetFatalExitMsg() {
  Service& s = service();
  std::lock_guard lock(s.mu);
  return s.fatal_exit_msg;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace bm::signals
