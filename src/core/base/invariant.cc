#include "core/base/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace bm {
namespace {

std::atomic<uint64_t> failures{0};

void toStderr(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", what, file, line);
}

std::atomic<InvariantReporter> reporter{&toStderr};

}  // namespace

void setInvariantReporter(InvariantReporter r) noexcept {
  reporter.store(r != nullptr ? r : &toStderr, std::memory_order_release);
}

uint64_t invariantFailures() noexcept { return failures.load(std::memory_order_relaxed); }

namespace detail {

bool invariantBroken(InvariantSite& site) noexcept {
  failures.fetch_add(1, std::memory_order_relaxed);
  if (!site.reported.exchange(true, std::memory_order_acq_rel)) {
    reporter.load(std::memory_order_acquire)(site.what, site.file, site.line);
  }
  return false;
}

void invariantAbort(const char* what, const char* file, int line) noexcept {
  toStderr(what, file, line);
  std::abort();
}

}  // namespace detail
}  // namespace bm
