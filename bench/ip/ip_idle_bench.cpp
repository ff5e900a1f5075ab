// Idle cost over IP: the CPU time of the whole process during a 10-second
// wait that ends in the time-out, with the terminal never connecting back,
// and with the terminal connecting back and closing without a byte.
#include <exception>

#include <benchmark/benchmark.h>

#include "ip/instant_terminal.h"
#include "ip/ip_session.h"
#include "support/idle_wait.h"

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
            if (!measure_idle_wait(state)) return;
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
