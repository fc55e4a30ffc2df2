// The blocks of shared records (ref.h), recycled between threads in magazines.
//
// A record is made on one thread (the capture thread, or a connection task) and mostly freed on
// another (the consumer of the query event queue), often on another core. The freeing core wrote
// the block last (its reference count), so the making core waits for that line when it uses the
// block again: through the general allocator, whose lists are linked through the blocks
// themselves, every allocation reads such a line before it can answer, and every record made
// stalls on it. Here a block's place in a cache is a slot in an array (a magazine) instead, so
// taking one reads nothing of the block, and the block a few takes ahead is fetched for writing
// (PREFETCHW where the CPU has it), so that its lines have moved to this core by the time the
// record is written.
//
// Blocks are whole cache lines, in classes of 1 to kPooledLines lines; larger ones come from and go
// to the general allocator. Each thread keeps, per class, one magazine it takes from and one it
// gives to; a full magazine goes to a shared depot and an empty one is refilled from there, under a
// lock taken once per magazine. What the pool holds is bounded: the depot keeps at most
// kDepotMagazines full magazines per class and frees the blocks of any further one; a thread's own
// magazines are freed when it ends.
//
// Sanitizer builds that check memory use (AddressSanitizer) take every block from the general
// allocator, so that a use after free is still caught.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bm::proto::query {

inline constexpr size_t kRecordLine = 64;
inline constexpr size_t kPooledLines = 8;
inline constexpr size_t kMagazineSlots = 128;
inline constexpr size_t kDepotMagazines = 16;

// A block of at least `bytes` bytes on a cache-line boundary, and its class (0: from the general
// allocator), which giveRecordBlock needs back. Throws std::bad_alloc as operator new does.
void* takeRecordBlock(size_t bytes, uint8_t& block_class);
// Returns a block from takeRecordBlock, on any thread. Never throws.
void giveRecordBlock(void* block, uint8_t block_class) noexcept;

// What this thread's pool did since the thread started (tests and benchmarks).
struct RecordPoolStats {
  uint64_t reused = 0;  // blocks handed out from a magazine instead of the general allocator
  uint64_t kept = 0;    // blocks given back into a magazine instead of freed
};
RecordPoolStats threadRecordPoolStats();
// Whether this build pools blocks at all.
bool recordPoolEnabled();

}  // namespace bm::proto::query
