#pragma once
// Instruction counts from callgrind, for figures that must repeat exactly
// from run to run. Under `valgrind --tool=callgrind
// --callgrind-out-file=<path>` with QOR_CALLGRIND_OUT=<path> set (as
// scripts/run-bench.sh does), a bench zeroes the counts, runs what it counts
// and dumps them under a name; the dump holds the user-space instructions of
// every thread of the process since the zeroing.

#include <cstdint>
#include <optional>
#include <string>

namespace qor_bench {

// True under callgrind with QOR_CALLGRIND_OUT set.
bool counting_instructions();

void zero_instruction_counts();

// Dumps the counts under `name` and reads back their total; none when the
// dump cannot be found or read.
std::optional<std::uint64_t> dump_instruction_counts(const std::string& name);

}  // namespace qor_bench
