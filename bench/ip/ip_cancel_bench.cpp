// Cancel latency over IP: from the call of QOR_CancelWaitingPosTerminal to
// both it and the blocked QOR_WaitForResponse having returned, while the wait
// awaits the terminal's connection and while it reads a connection that
// stays silent. The reference is the floor of any such hand-over: a thread
// blocked in poll() woken through a pipe, measured the same way.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include <benchmark/benchmark.h>

#include "ip/instant_terminal.h"
#include "ip/ip_session.h"
#include "support/blocked_wait.h"
#include "support/latency_samples.h"

namespace {

using namespace qor_bench;

constexpr int CANCELS = 15;
constexpr int NO_TIME_OUT_MS = 60000;
// Time for the wait to reach the state being measured; generous on purpose.
constexpr auto SETTLE = std::chrono::milliseconds(30);
constexpr auto BOUND = std::chrono::seconds(5);

void cancel_while(benchmark::State& state, TerminalMode mode) {
    try {
        InstantTerminal terminal(mode);
        IpSession session;
        const std::wstring request = bench_request();
        LatencySamples samples(CANCELS);
        std::uint64_t round = 0;
        for (auto _ : state) {
            ++round;
            if (QOR_SendDataByIp(request.c_str(), NO_TIME_OUT_MS) != 0 || !terminal.wait_for_requests(round, BOUND)) {
                state.SkipWithError("the request did not reach the terminal");
                return;
            }
            BlockedWait wait;
            if (mode == TerminalMode::connect_silent && !terminal.wait_for_connections(round, BOUND)) {
                state.SkipWithError("the terminal did not connect back");
                return;  // the wait is cancelled and joined on the way out
            }
            std::this_thread::sleep_for(SETTLE);
            if (!wait.cancel_and_record(state, samples)) return;
        }
        report_latency(state, samples);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void ip_cancel_awaiting_connection(benchmark::State& state) { cancel_while(state, TerminalMode::silent); }

void ip_cancel_while_reading(benchmark::State& state) { cancel_while(state, TerminalMode::connect_silent); }

void wake_floor(benchmark::State& state) {
    LatencySamples samples(CANCELS);
    for (auto _ : state) {
        int wake[2];
        if (::pipe(wake) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        Clock::time_point woken;
        std::thread sleeper([&] {
            pollfd entry{wake[0], POLLIN, 0};
            (void)::poll(&entry, 1, -1);
            woken = Clock::now();
        });
        std::this_thread::sleep_for(SETTLE);
        const auto start = Clock::now();
        const char byte = 'w';
        (void)!::write(wake[1], &byte, 1);
        const auto written = Clock::now();
        sleeper.join();
        const double latency = seconds_between(start, std::max(written, woken));
        state.SetIterationTime(latency);
        samples.add(latency);
        ::close(wake[0]);
        ::close(wake[1]);
    }
    report_latency(state, samples);
}

}  // namespace

BENCHMARK(ip_cancel_awaiting_connection)->Iterations(CANCELS)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ip_cancel_while_reading)->Iterations(CANCELS)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(wake_floor)->Iterations(CANCELS)->UseManualTime()->Unit(benchmark::kMicrosecond);
