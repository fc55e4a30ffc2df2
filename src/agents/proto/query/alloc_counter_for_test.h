// Counts of the global operator new and operator delete calls of a test binary that links
// alloc_counter_for_test.cc (which replaces them). Any thread.
#pragma once

namespace bm::proto::query {

long allocationCount();
long freeCount();

}  // namespace bm::proto::query
