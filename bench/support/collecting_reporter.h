#pragma once
// A console reporter that also keeps every result, so that the closing table
// can set each figure beside its reference.

#include <map>
#include <string>

#include <benchmark/benchmark.h>

namespace qor_bench {

struct Result {
    double real_ns = 0;  // wall time per iteration (the median when repeated)
    double cpu_ns = 0;
    std::map<std::string, double> counters;
    bool ok = false;
    std::string error;

    double counter(const std::string& name, double fallback = 0) const;
};

class Results {
public:
    // By "function/args", e.g. "md5_qor/64". Null when the bench did not run.
    const Result* find(const std::string& name) const;
    void store(const std::string& name, Result result) { by_name[name] = std::move(result); }

private:
    std::map<std::string, Result> by_name;
};

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    const Results& results() const { return collected; }

private:
    Results collected;
};

}  // namespace qor_bench
