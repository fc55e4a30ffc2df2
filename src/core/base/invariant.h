// Our own invariants: a condition the code relies on that no input should be able to break. In a
// debug build a broken one stops the process at once, as assert does, naming the check; in a
// release build it counts, reports each failing place once, and answers false so that the caller
// takes its safe way out:
//
//   if (!BM_INVARIANT(offset <= size, "a saved payload lies inside its bytes")) {
//     return;  // the safe way out
//   }
//
// The text must be a string literal. Reports go to standard error unless a reporter is installed
// (one that writes through the logger, say). Any thread; the reporter is called on the thread
// whose check failed, must not throw, and must not itself check invariants.
#pragma once

#include <atomic>
#include <cstdint>

namespace bm {

// Receives the first failure of each place: the check's text and where it stands.
using InvariantReporter = void (*)(const char* what, const char* file, int line);

// Installs the reporter; nullptr restores the default (one line on standard error).
void setInvariantReporter(InvariantReporter reporter) noexcept;

// How many invariant checks have failed in this process (release builds).
uint64_t invariantFailures() noexcept;

namespace detail {

// One place in the code that checks an invariant; lives as a static of that place.
struct InvariantSite {
  const char* what;
  const char* file;
  int line;
  std::atomic<bool> reported{false};
};

// Counts a failure of site, reports it the first time; answers false.
bool invariantBroken(InvariantSite& site) noexcept;

// Writes the failure to standard error and aborts.
[[noreturn]] void invariantAbort(const char* what, const char* file, int line) noexcept;

// Lets a check stand alone as a statement (`BM_INVARIANT(x, "...");`) without a warning.
constexpr bool invariantResult(bool holds) { return holds; }

}  // namespace detail
}  // namespace bm

#ifdef NDEBUG
#define BM_INVARIANT(cond, what)                                                    \
  ::bm::detail::invariantResult(static_cast<bool>(cond) ? true : []() noexcept {    \
    static ::bm::detail::InvariantSite bm_invariant_site{what, __FILE__, __LINE__}; \
    return ::bm::detail::invariantBroken(bm_invariant_site);                        \
  }())
#else
#define BM_INVARIANT(cond, what)     \
  ::bm::detail::invariantResult(     \
      static_cast<bool>(cond) ? true \
                              : (::bm::detail::invariantAbort(what, __FILE__, __LINE__), false))
#endif
