// One USB transaction through the exports on a quiet line: from the call of
// QOR_SendDataByUsb to the reply returned by QOR_WaitForResponse, with a
// terminal that answers the moment the request has come. The floor is two
// read windows of 300 ms: the drain before the request and the quiet window
// that ends the reply (the read holding the reply returns at a short pause).
#include <exception>
#include <functional>
#include <future>
#include <string>

#include <benchmark/benchmark.h>

#include "support/latency_samples.h"
#include "usb/usb_session.h"

namespace {

using namespace qor_bench;

constexpr int TRANSACTIONS = 8;
constexpr int TIME_OUT_MS = 5000;
constexpr std::size_t REPLY_BODY_BYTES = 256;

// The terminal's side of one exchange: takes the request, answers at once.
bool answer_request(qor_test::TerminalStandIn& terminal, const std::string& reply) {
    if (!terminal.take(usb_frame_bytes(), std::chrono::seconds(5))) return false;
    terminal.send(reply);
    return true;
}

void usb_transaction_quiet_line(benchmark::State& state) {
    try {
        PluggedTerminal line;
        UsbSession session;
        const std::string body = json_body(REPLY_BODY_BYTES);
        const std::string reply = signed_reply(body, BENCH_KEY);
        const std::wstring request = wide(usb_request());
        LatencySamples samples(TRANSACTIONS);
        for (auto _ : state) {
            auto terminal = std::async(std::launch::async, answer_request, std::ref(line.terminal), std::cref(reply));
            const auto start = Clock::now();
            const bool sent = QOR_SendDataByUsb(request.c_str(), TIME_OUT_MS) == 0;
            const std::wstring got = QOR_WaitForResponse();
            const auto end = Clock::now();
            if (!terminal.get() || !sent || got != wide(body)) {
                const std::string why = "the transaction failed: " + narrow(QOR_GetErrorMessage());
                state.SkipWithError(why.c_str());
                return;
            }
            state.SetIterationTime(seconds_between(start, end));
            samples.add(seconds_between(start, end));
        }
        state.counters["median_us"] = samples.median_us();
        state.counters["max_us"] = samples.max_us();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace

BENCHMARK(usb_transaction_quiet_line)->Iterations(TRANSACTIONS)->UseManualTime()->Unit(benchmark::kMillisecond);
