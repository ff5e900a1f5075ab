// Idle cost over USB: the CPU time of the whole process during a 10-second
// wait that ends in the time-out, the terminal never answering.
#include <exception>

#include <benchmark/benchmark.h>

#include "support/idle_wait.h"
#include "usb/usb_session.h"

namespace {

using namespace qor_bench;

constexpr int WAIT_MS = 10000;

void usb_idle_no_reply(benchmark::State& state) {
    try {
        PluggedTerminal line;
        UsbSession session;
        for (auto _ : state) {
            send_and_take(line.terminal, WAIT_MS);
            if (!measure_idle_wait(state)) return;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace

BENCHMARK(usb_idle_no_reply)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
