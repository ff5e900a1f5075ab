// Idle cost over USB: the CPU time of the whole process during a 10-second
// wait that ends in the time-out, the terminal never answering.
#include <exception>

#include <benchmark/benchmark.h>

#include "support/idle_cpu.h"
#include "support/latency_samples.h"
#include "usb/pty_sandbox.h"
#include "usb/usb_session.h"

namespace {

using namespace qor_bench;

constexpr int WAIT_MS = 10000;

void usb_idle_no_reply(benchmark::State& state) {
    try {
        PtySandbox sandbox;
        UsbSession session;
        for (auto _ : state) {
            send_and_take(sandbox.master(), WAIT_MS);
            const double cpu_before = process_cpu_seconds();
            const auto start = Clock::now();
            const bool empty = QOR_WaitForResponse()[0] == L'\0';
            const double wall = seconds_between(start, Clock::now());
            const double cpu = process_cpu_seconds() - cpu_before;
            if (!empty || QOR_GetErrorCode() != 0) {
                state.SkipWithError("the wait did not end in a plain time-out");
                return;
            }
            state.SetIterationTime(wall);
            state.counters["wall_ms"] = wall * 1e3;
            state.counters["cpu_ms"] = cpu * 1e3;
            state.counters["cpu_share_pct"] = cpu / wall * 100;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace

BENCHMARK(usb_idle_no_reply)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
