/*
 * Collects durations in seconds and reports quantiles of them in microseconds, sorting afresh at
 * each query.
 */
#pragma once
// Per-iteration durations of a bench, for medians and tails.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace qor_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

class LatencySamples {
public:
    explicit LatencySamples(std::size_t expected) { seconds.reserve(expected); }
    void add(double value_seconds) { seconds.push_back(value_seconds); }
    bool empty() const { return seconds.empty(); }

    // The q-quantile (0 to 1) by the nearest rank, in microseconds.
    double quantile_us(double q) const {
        if (seconds.empty()) return 0;
        // Sorts a copy, so the samples keep the order they were added in.
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        // Adding 0.5 before truncation rounds to the nearest rank: with four samples the median is
        // at 0.5 * 3 + 0.5 = 2, the third smallest; with five, 2.5 gives 2, the middle one.
        const auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(rank, sorted.size() - 1)] * 1e6;
    }
    double median_us() const { return quantile_us(0.5); }
    double max_us() const { return quantile_us(1.0); }

private:
    std::vector<double> seconds;
};

}  // namespace qor_bench
