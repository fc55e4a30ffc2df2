#include "agents/signals/signals.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/base/task.h"
#include "core/rtprof/rtprof.h"
#include "log/log.h"

namespace bm::signals {

namespace {

constexpr auto kShutdownWait = std::chrono::milliseconds(5500);

struct FlushList {
  bm::Mutex mu;
  std::vector<std::function<void()>> flushes;
};

FlushList& flushList() {
  static FlushList* list = new FlushList();  // never destroyed: a flush may run at exit
  return *list;
}

enum class HookOutcome { kRunning, kClean, kDirty, kPanic };

// What the side tasks of one signal report. Shared with them, since they may outlive the wait.
struct Reports {
  bm::Mutex mu;
  bm::CondVar cv;
  int pending = 0;
  bool event_done = false;
  HookOutcome hook = HookOutcome::kRunning;
  ExitNote note;

  void finish(const std::function<void()>& record) {
    {
      std::lock_guard lock(mu);
      record();
      --pending;
    }
    cv.notify_all();
  }
};

// Starts `fn` on a detached thread as one more task the handler waits for. A thread that cannot
// be started is not waited for.
void startTask(const std::shared_ptr<Reports>& reports, const char* name,
               std::function<void()> fn) {
  {
    std::lock_guard lock(reports->mu);
    reports->pending++;
  }
  try {
    rtprof::noteThreadCreate();
    std::thread([name, fn = std::move(fn)] {
      setThreadName(name);
      fn();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(reports->mu);
    reports->pending--;
  }
}

[[noreturn]] void terminate(int sig, const ShutdownEventSender& send, const std::string& program,
                            const std::string& version, const CleanupHook& hook) {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  auto reports = std::make_shared<Reports>();

  std::string message =
      program + " " + version + " stopped: signal received (" + SignalName(sig) + ")";
  startTask(reports, "shutdown-event", [reports, send, message] {
    try {
      if (send) {
        send(message);
      }
    } catch (...) {
      log::Warnln("shutdown event failed:", describeException(std::current_exception()));
    }
    reports->finish([&] { reports->event_done = true; });
  });

  if (hook) {
    startTask(reports, "exit-cleanup", [reports, hook, sig] {
      HookOutcome outcome;
      try {
        outcome = hook(sig, reports->note) ? HookOutcome::kClean : HookOutcome::kDirty;
      } catch (...) {
        std::exception_ptr error = std::current_exception();
        log::Printf("EXIT CLEANUP PANIC: {}\n{}", describeException(error),
                    exceptionStack(error).toString());
        outcome = HookOutcome::kPanic;
      }
      reports->finish([&] { reports->hook = outcome; });
    });
  }

  std::vector<std::function<void()>> flushes;
  {
    FlushList& list = flushList();
    std::lock_guard lock(list.mu);
    flushes = list.flushes;
  }
  for (auto& flush : flushes) {
    startTask(reports, "exit-flush", [reports, flush = std::move(flush)] {
      try {
        flush();
      } catch (...) {
        log::Warnln("exit flush failed:", describeException(std::current_exception()));
      }
      reports->finish([] {});
    });
  }

  std::string event_status = "[event:timeout]";
  std::string extra_status;
  {
    std::unique_lock lock(reports->mu);
    reports->cv.wait_until(lock, deadline, [&] { return reports->pending == 0; });
    if (reports->event_done) {
      event_status = "[event:sent]";
    }
    if (hook) {
      switch (reports->hook) {
        case HookOutcome::kClean:
          extra_status = "[extra:clean]";
          break;
        case HookOutcome::kDirty:
          extra_status = "[extra:dirty]";
          break;
        case HookOutcome::kPanic:
          extra_status = "[extra:panic]";
          break;
        case HookOutcome::kRunning: {
          std::string note;
          try {
            note = reports->note.text();
          } catch (...) {
            note = "panic";
          }
          extra_status = "[extra:timeout:" + note + "]";
          break;
        }
      }
    }
  }

  if (std::string fatal = GetFatalExitMsg(); !fatal.empty()) {
    log::Fatalln(fatal + ";\n", program, "version", version, "exiting on FATAL", event_status,
                 extra_status);
  }
  log::Println(program, "version", version, "exiting on", SignalName(sig), event_status,
               extra_status);
  exitNow(0);
}

}  // namespace

void ExitNote::set(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::string ExitNote::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void AddExitFlush(std::function<void()> flush) {
  FlushList& list = flushList();
  std::lock_guard lock(list.mu);
  list.flushes.push_back(std::move(flush));
}

void HandleStandardSignals(ShutdownEventSender send, std::string programName, std::string version,
                           CleanupHook hook) {
  HandleStandardSignals([&](int sig) { terminate(sig, send, programName, version, hook); });
}

}  // namespace bm::signals
