// A program the fatal-exit tests run: `fatalf CODE LEVEL`, `fatalln CODE LEVEL`, `panic LEVEL`,
// `exception LEVEL`, `clean` and `blocked CODE` (the line writer on a pipe that is already full).
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "agents/common/fatal.h"
#include "core/base/panic.h"
#include "core/base/process.h"
#include "log/log.h"

// Not file-local: backtraces name only exported functions.
[[gnu::noinline]] void throwFromDeepInside() { throw bm::Panic("boom"); }

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  const int level = argc > 3 ? std::stoi(argv[3]) : (argc > 2 ? std::stoi(arg) : 4);
  return bm::common::CatchPanic([&]() -> int {
    if (mode == "fatalf") {
      bm::log::SetLevel(level);
      bm::common::Fatalf(std::stoi(arg), "cannot go on: {} of {}", "part", 3);
    }
    if (mode == "fatalln") {
      bm::log::SetLevel(level);
      bm::common::Fatalln(std::stoi(arg), "cannot go on:", 3, "parts");
    }
    if (mode == "panic") {
      bm::log::SetLevel(level);
      throwFromDeepInside();
    }
    if (mode == "exception") {
      bm::log::SetLevel(level);
      throw std::runtime_error("index out of range");
    }
    if (mode == "blocked") {
      auto pipe = bm::pipeCloexec();
      if (!pipe) {
        return 1;
      }
      int w = pipe->write_end.release();
      (void)pipe->read_end.release();  // kept open, never read
      int flags = ::fcntl(w, F_GETFL);
      ::fcntl(w, F_SETFL, flags | O_NONBLOCK);
      char block[4096] = {};
      while (::write(w, block, sizeof block) > 0) {
      }
      ::fcntl(w, F_SETFL, flags);
      bm::log::UseDestination(bm::log::fdDestination(w));
      bm::common::Fatalf(std::stoi(arg), "the log is stuck");
    }
    if (mode == "clean") {
      return 0;
    }
    return 3;
  });
}
