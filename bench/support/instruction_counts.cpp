#include "support/instruction_counts.h"

#include <valgrind/callgrind.h>

#include <cstdlib>
#include <fstream>

namespace qor_bench {

namespace {

const char* dump_base() { return std::getenv("QOR_CALLGRIND_OUT"); }

// The total of a dump file ("totals: <Ir>") when its trigger is the client
// request `name` ("desc: Trigger: Client Request: <name>").
std::optional<std::uint64_t> total_of(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    bool named = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "desc: Trigger: Client Request: " + name) named = true;
        if (named && line.rfind("totals: ", 0) == 0) return std::stoull(line.substr(8));
    }
    return std::nullopt;
}

}  // namespace

bool counting_instructions() { return RUNNING_ON_VALGRIND != 0 && dump_base() != nullptr; }

void zero_instruction_counts() { CALLGRIND_ZERO_STATS; }

std::optional<std::uint64_t> dump_instruction_counts(const std::string& name) {
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    // Dumps are numbered from 1 in the order they are made: the newest that
    // carries the name is this one.
    std::optional<std::uint64_t> found;
    for (int number = 1;; ++number) {
        const std::string path = std::string(dump_base()) + "." + std::to_string(number);
        if (!std::ifstream(path)) break;
        if (const auto total = total_of(path, name)) found = total;
    }
    return found;
}

}  // namespace qor_bench
