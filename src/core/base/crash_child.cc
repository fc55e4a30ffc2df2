// A small program the panic tests run: it ends the way its argument names.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/base/panic.h"
#include "core/base/task.h"

// Not file-local: backtraces name only exported functions.
[[gnu::noinline]] void throwPanicFromDeepInside() { throw bm::Panic("queue state corrupted"); }

int main(int argc, char** argv) {
  bm::installCrashHandlers();
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "panic") == 0) {
    auto t = bm::goPlain("panicky", [] { throwPanicFromDeepInside(); });
    t.join();
  } else if (std::strcmp(mode, "exception") == 0) {
    auto t = bm::goPlain("throwing", [] { throw std::runtime_error("index out of range"); });
    t.join();
  } else if (std::strcmp(mode, "segv") == 0) {
    auto t = bm::goPlain("faulting", [] {
      // An unmapped address that is not null, so UBSan lets the store reach the kernel.
      volatile uintptr_t address = 16;
      *reinterpret_cast<volatile int*>(address) = 1;  // NOLINT: the fault is the point
    });
    t.join();
  } else if (std::strcmp(mode, "clean") == 0) {
    auto t = bm::goPlain("fine", [](std::stop_token) {});
    t.join();
    bm::exitNow(0);
  }
  return 3;
}
