// The current stacks of every thread of the process, taken by a real-time signal to each thread:
// its handler copies the thread's backtrace into a preallocated slot (no allocation, no lock),
// and the caller waits a short while for each. A thread that blocks the signal, or does not
// answer in time, is listed with the one frame "(stack unavailable)". One snapshot at a time;
// the caller's own stack is taken directly. Allocates; O(threads).
#pragma once

#include <vector>

#include "core/rtprof/pprof.h"

namespace bm::rtprof {

// The deepest stack any profile records.
constexpr int kMaxFrames = 64;

// One sample per distinct stack and thread name, with the number of threads (label "thread").
std::vector<ProfileSample> threadStacks();

// The signal that asks a thread for its stack.
int stackSignal();

}  // namespace bm::rtprof
