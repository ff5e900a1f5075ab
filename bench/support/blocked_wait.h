#pragma once
// Cancel latency: a QOR_WaitForResponse blocked on a thread of its own, and
// the time from QOR_CancelWaitingPosTerminal to both it and the wait having
// returned.

#include <algorithm>
#include <thread>

#include <benchmark/benchmark.h>

#include "qor_pos_sdk.h"
#include "support/latency_samples.h"

namespace qor_bench {

class BlockedWait {
public:
    BlockedWait()
        : waiter([this] {
              empty = QOR_WaitForResponse()[0] == L'\0';
              wait_returned = Clock::now();
          }) {}
    // A wait left uncancelled (a bench giving up) is cancelled, so it ends.
    ~BlockedWait() {
        if (waiter.joinable()) {
            QOR_CancelWaitingPosTerminal();
            waiter.join();
        }
    }
    BlockedWait(const BlockedWait&) = delete;
    BlockedWait& operator=(const BlockedWait&) = delete;

    // Cancels the wait and records the latency as the iteration's time and a
    // sample. False, with the error set on state, when the wait returned a
    // reply.
    bool cancel_and_record(benchmark::State& state, LatencySamples& samples) {
        const auto start = Clock::now();
        QOR_CancelWaitingPosTerminal();
        const auto cancel_returned = Clock::now();
        waiter.join();
        if (!empty) {
            state.SkipWithError("a cancelled wait returned a reply");
            return false;
        }
        const double latency = seconds_between(start, std::max(cancel_returned, wait_returned));
        state.SetIterationTime(latency);
        samples.add(latency);
        return true;
    }

private:
    // Written by the waiting thread, read only after it is joined.
    bool empty = false;
    Clock::time_point wait_returned;
    std::thread waiter;
};

// The median and the worst of the samples, as the bench's counters.
inline void report_latency(benchmark::State& state, const LatencySamples& samples) {
    state.counters["median_us"] = samples.median_us();
    state.counters["max_us"] = samples.max_us();
}

}  // namespace qor_bench
