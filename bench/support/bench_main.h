#pragma once
// The shared main of the bench executables: runs the registered benchmarks,
// then builds and prints the table of figures against their references.
// QOR_BENCH_TABLE names a file to which the rows are also appended, so that
// scripts/run-bench.sh can print one table for the whole suite.

#include <functional>
#include <string>
#include <vector>

#include "support/collecting_reporter.h"
#include "support/result_table.h"

namespace qor_bench {

using TableBuilder = std::function<void(const Results&, ResultTable&)>;

// default_flags are used unless the command line gives the same flag.
int run_benchmarks(int argc, char** argv, const std::string& section, const TableBuilder& build,
                   const std::vector<std::string>& default_flags = {});

}  // namespace qor_bench
