// A program the termination-handler tests signal: it blocks the handled signals as main does,
// registers an exit flush that writes the file named by its second argument, and runs the handler
// with a sender and hook chosen by its first argument. The sender writes the message it got to
// standard output; "ready" there means the handler is running.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "agents/signals/signals.h"
#include "core/base/done.h"
#include "core/base/panic.h"
#include "core/base/process.h"

namespace {

void say(const std::string& line) { (void)bm::writeAll(STDOUT_FILENO, line + "\n"); }

[[noreturn]] void hangForever() {
  static bm::Done never;
  never.wait();
  bm::exitNow(99);
}

}  // namespace

int main(int argc, char** argv) {
  bm::blockTerminationSignals();
  bm::signals::Listen();
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string flush_file = argc > 2 ? argv[2] : "";

  if (!flush_file.empty()) {
    bm::signals::AddExitFlush([flush_file] { std::ofstream(flush_file) << "flushed\n"; });
    // One that throws is absorbed and leaves the other flushes and the statuses alone.
    bm::signals::AddExitFlush([] { throw std::runtime_error("disk gone"); });
  }

  bm::signals::ShutdownEventSender send = [](const std::string& message) {
    say("sent " + message);
  };
  if (mode == "hang") {
    send = [](const std::string&) { hangForever(); };
  }

  bm::signals::CleanupHook hook;
  if (mode == "clean" || mode == "dirty") {
    hook = [clean = mode == "clean"](int, bm::signals::ExitNote&) { return clean; };
  } else if (mode == "throw") {
    hook = [](int, bm::signals::ExitNote&) -> bool { throw bm::Panic("cleanup exploded"); };
  } else if (mode == "slow") {
    hook = [](int, bm::signals::ExitNote& note) -> bool {
      note.set("closing files");
      hangForever();
    };
  }

  std::thread([] {
    while (!bm::signals::Handling()) {
      std::this_thread::yield();
    }
    say("ready");
    if (std::getenv("BM_TEST_SELF_INTERRUPT") != nullptr) {
      (void)bm::signals::SelfInterrupt();  // the handler runs: the interrupt goes in
    }
  }).detach();
  bm::signals::HandleStandardSignals(send, "du-derur-uvadu", "1.8.429", hook);
}
