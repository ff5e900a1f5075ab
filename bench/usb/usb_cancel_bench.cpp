// Cancel latency over USB: from the call of QOR_CancelWaitingPosTerminal to
// both it and the blocked QOR_WaitForResponse having returned, before the
// first byte of a reply. The read runs in windows of 300 ms and a cancel is
// seen at the end of the current one, so the cancels are spread over the
// phases of a window; the worst should stay within one window and 20 ms.
#include <exception>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/blocked_wait.h"
#include "support/latency_samples.h"
#include "usb/usb_session.h"

namespace qor_bench {

void send_and_take(qor_test::TerminalStandIn& terminal, int timeout_ms) {
    if (QOR_SendDataByUsb(wide(usb_request()).c_str(), timeout_ms) != 0 || QOR_GetErrorCode() != 0) {
        throw std::runtime_error("QOR_SendDataByUsb failed: " + narrow(QOR_GetErrorMessage()));
    }
    if (!terminal.take(usb_frame_bytes(), std::chrono::seconds(5))) {
        throw std::runtime_error("the request did not reach the pseudo-terminal");
    }
}

}  // namespace qor_bench

namespace {

using namespace qor_bench;

constexpr int CANCELS = 10;
constexpr int NO_TIME_OUT_MS = 60000;
constexpr int WINDOW_MS = 300;

void usb_cancel_before_first_byte(benchmark::State& state) {
    try {
        PluggedTerminal line;
        UsbSession session;
        LatencySamples samples(CANCELS);
        int round = 0;
        for (auto _ : state) {
            send_and_take(line.terminal, NO_TIME_OUT_MS);
            BlockedWait wait;
            // 20 ms to get the wait going, then a step through the window.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + round++ * WINDOW_MS / CANCELS));
            if (!wait.cancel_and_record(state, samples)) return;
        }
        report_latency(state, samples);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace

BENCHMARK(usb_cancel_before_first_byte)->Iterations(CANCELS)->UseManualTime()->Unit(benchmark::kMillisecond);
