// Idle cost over IP: the CPU time of the whole process during a 10-second
// wait that ends in the time-out, with the terminal never connecting back,
// and with the terminal connecting back and closing without a byte.
#include <exception>

#include <benchmark/benchmark.h>

#include "ip/instant_terminal.h"
#include "ip/ip_session.h"
#include "support/idle_cpu.h"
#include "support/latency_samples.h"

namespace {

using namespace qor_bench;

constexpr int WAIT_MS = 10000;

void idle_while(benchmark::State& state, TerminalMode mode) {
    try {
        InstantTerminal terminal(mode);
        IpSession session;
        const std::wstring request = bench_request();
        for (auto _ : state) {
            if (QOR_SendDataByIp(request.c_str(), WAIT_MS) != 0 ||
                !terminal.wait_for_requests(1, std::chrono::seconds(5))) {
                state.SkipWithError("the request did not reach the terminal");
                return;
            }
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

void ip_idle_no_connection(benchmark::State& state) { idle_while(state, TerminalMode::silent); }

void ip_idle_connection_closed(benchmark::State& state) { idle_while(state, TerminalMode::connect_close); }

}  // namespace

BENCHMARK(ip_idle_no_connection)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ip_idle_connection_closed)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
