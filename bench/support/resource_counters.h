#pragma once
// What one piece of work costs the process: threads started and heap
// allocations, counted by interposing pthread_create and the malloc family in
// the bench executable (exported, so every library in the process calls
// them). Counts cover all threads of the process.

#include <cstdint>

namespace qor_bench {

struct ResourceCounts {
    std::uint64_t threads_started = 0;
    std::uint64_t allocations = 0;      // malloc, calloc, realloc, aligned forms, and so operator new
    std::uint64_t bytes_allocated = 0;  // usable sizes of those blocks
};

ResourceCounts resource_counts();
ResourceCounts operator-(const ResourceCounts& later, const ResourceCounts& earlier);

// The highest live heap since the last reset, above the live heap at the reset.
void reset_heap_peak();
std::int64_t heap_peak_above_reset();

// False when the interposed functions are not the ones being called (a build
// that lost the exports): the counts would then be meaningless.
bool counting_works();

}  // namespace qor_bench
