// Profiling of the agent process: with the `profiling` option ("cpu/30s") one plain task runs
// Profile, which takes a profile of the given type every interval and uploads the file that the
// runtime profiler (gperftools) wrote, unchanged, to the hosted API.
//
// Types: "cpu" (the CPU profiler, running during each interval and writing into a memory file),
// "heap" (the heap profiler, on for the whole run; it records every allocation and slows a busy
// process by orders of magnitude, so it is a short diagnostic only), and the agent's own runtime
// profiles (core/rtprof), uploaded in pprof's format: "block" (the waits of the agent's queues,
// signals, condition variables and mutexes, sampled at a rate of 10 ns while Profile runs),
// "mutex" (one contended mutex acquisition in 10, while Profile runs), "threadcreate" (the stacks
// that started the agent's threads, with their counts) and "goroutine" (the current stack of
// every thread).
//
// The profilers are process-wide: run at most one Profile at a time. Profile blocks
// the calling thread; it returns on a bad option, a failed start of the CPU profiler, or when
// `stop` is requested, and on return the profiler it switched on is off again.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "api-client/api_client.h"
#include "core/base/result.h"
#include "core/base/time.h"

namespace bm::prof {

// What the option text names, read without side effects.
struct Option {
  std::string type;
  Duration interval{};
};

// Splits "TYPE/INTERVAL" and checks both pieces, with the errors Profile returns.
Result<Option> parseOption(std::string_view opt);

// Whether this build has the heap profiler (sanitizer builds keep their own allocator).
bool heapProfilingAvailable();

// Profiles for ever (see above), sending each profile with the agents service's SendProfile
// (host id, program name, type, bytes). Upload failures are logged and never retried.
Status Profile(api_client::Client* client, uint64_t host, const std::string& name,
               const std::string& opt, const std::stop_token& stop = {});

}  // namespace bm::prof
