// Counts of the global operator new and operator delete calls of a test or benchmark binary that
// links agent_alloc_counter (which replaces them). Any thread.
#pragma once

namespace bm::testkit {

long allocationCount();
long freeCount();

}  // namespace bm::testkit
