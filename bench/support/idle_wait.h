#pragma once
// One idle wait measured: a QOR_WaitForResponse that should end in a plain
// time-out, timed on the wall clock and in the CPU time of the whole process.

#include <benchmark/benchmark.h>

#include "qor_pos_sdk.h"
#include "support/idle_cpu.h"
#include "support/latency_samples.h"

namespace qor_bench {

// Waits for the reply to a request already sent and records the wait as the
// iteration's time and counters. False, with the error set on state, when the
// wait ended in anything but a plain time-out.
inline bool measure_idle_wait(benchmark::State& state) {
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    const bool empty = QOR_WaitForResponse()[0] == L'\0';
    const double wall = seconds_between(start, Clock::now());
    const double cpu = process_cpu_seconds() - cpu_before;
    if (!empty || QOR_GetErrorCode() != 0) {
        state.SkipWithError("the wait did not end in a plain time-out");
        return false;
    }
    state.SetIterationTime(wall);
    state.counters["wall_ms"] = wall * 1e3;
    state.counters["cpu_ms"] = cpu * 1e3;
    state.counters["cpu_share_pct"] = cpu / wall * 100;
    return true;
}

}  // namespace qor_bench
