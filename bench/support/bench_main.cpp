/*
 * Completes the command line with default flags, runs the registered benchmarks through a
 * collecting reporter, and hands the gathered results to the caller's builder, which fills the
 * table to print.
 */
#include "support/bench_main.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace qor_bench {

namespace {

// Compares only the part before '=', so a given --x=1 displaces a default --x=5 whatever its
// value.
bool given(int argc, char** argv, const std::string& flag) {
    const std::string name = flag.substr(0, flag.find('='));
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name.c_str(), name.size()) == 0) return true;
    }
    return false;
}

}  // namespace

int run_benchmarks(int argc, char** argv, const std::string& section, const TableBuilder& build,
                   const std::vector<std::string>& default_flags) {
    std::vector<std::string> storage(argv, argv + argc);
    for (const std::string& flag : default_flags) {
        if (!given(argc, argv, flag)) storage.push_back(flag);
    }
    std::vector<char*> arguments;
    // These pointers reach into storage, which must not grow from here on; count leaves out the
    // closing null, as argc does.
    for (std::string& text : storage) arguments.push_back(text.data());
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);

    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    ResultTable table;
    build(reporter.results(), table);
    if (table.empty()) return 0;  // a filter ran none of the table's figures
    table.print(std::cout, section);
    if (const char* path = std::getenv("QOR_BENCH_TABLE")) table.append_tsv(path, section);
    return 0;
}

}  // namespace qor_bench
