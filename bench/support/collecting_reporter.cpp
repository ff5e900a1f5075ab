/*
 * Keeps one result per bench while the console output goes on as usual: reported runs are
 * filtered, converted to nanoseconds and stored under their name and arguments for later lookup.
 */
#include "support/collecting_reporter.h"

namespace qor_bench {

double Result::counter(const std::string& name, double fallback) const {
    const auto found = counters.find(name);
    return found == counters.end() ? fallback : found->second;
}

const Result* Results::find(const std::string& name) const {
    const auto found = by_name.find(name);
    return found == by_name.end() ? nullptr : &found->second;
}

namespace {

std::string key_of(const benchmark::BenchmarkReporter::Run& run) {
    return run.run_name.args.empty() ? run.run_name.function_name
                                     : run.run_name.function_name + "/" + run.run_name.args;
}

Result result_of(const benchmark::BenchmarkReporter::Run& run) {
    Result result;
    // The multiplier is units per second: for microseconds 1e9 / 1e6 = 1000, so 2.5 us becomes
    // 2500 ns.
    const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    result.real_ns = run.GetAdjustedRealTime() * to_ns;
    result.cpu_ns = run.GetAdjustedCPUTime() * to_ns;
    for (const auto& counter : run.counters) result.counters[counter.first] = counter.second.value;
    result.ok = !run.error_occurred;
    result.error = run.error_message;
    return result;
}

}  // namespace

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // A repeated bench keeps its median; a single run keeps itself.
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        // Means, deviations and the single repetitions are passed over, as they would overwrite
        // the median under the same key. A failed run is stored in any case, with ok false and its
        // message.
        if (median || single || run.error_occurred) collected.store(key_of(run), result_of(run));
    }
}

}  // namespace qor_bench
