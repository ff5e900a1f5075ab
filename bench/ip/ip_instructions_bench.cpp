// What one IP transaction costs in instructions, counted by callgrind over
// every thread of the process (the terminal's included): through the
// exports, against the floor of the same exchange with bare sockets plus the
// signing of the same request. A count repeats from run to run where a time
// does not, so small costs per request byte show. scripts/run-bench.sh runs
// this under callgrind (its part "instructions"); without callgrind the
// benches skip.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "ip/bare_exchange.h"
#include "ip/instant_terminal.h"
#include "ip/ip_session.h"
#include "no_transport_connector.h"
#include "support/bench_main.h"
#include "support/instruction_counts.h"

namespace {

using namespace qor_bench;

constexpr std::size_t REPLY_BODY_BYTES = 1024;
constexpr int COUNTED = 10;
constexpr int WARM_UP = 3;
// The request sizes: the other IP benches' request, and 64 KiB.
constexpr std::int64_t SMALL_REQUEST = 0;
constexpr std::int64_t LARGE_REQUEST = 64 * 1024;

std::wstring request_of(std::int64_t size) {
    return size == SMALL_REQUEST ? bench_request() : wide(json_body(static_cast<std::size_t>(size)));
}

// Runs one_exchange WARM_UP times uncounted, then COUNTED times counted;
// "instructions" is the count per exchange.
template <typename Exchange>
void count(benchmark::State& state, const std::string& name, Exchange one_exchange) {
    if (!counting_instructions()) {
        state.SkipWithError("instructions are counted under callgrind only (scripts/run-bench.sh instructions)");
        return;
    }
    for (int i = 0; i < WARM_UP; ++i) {
        if (!one_exchange()) {
            state.SkipWithError("the warm-up exchange failed");
            return;
        }
    }
    bool ok = true;
    zero_instruction_counts();
    for (auto _ : state) ok = one_exchange() && ok;
    const std::optional<std::uint64_t> total = dump_instruction_counts(name);
    if (!ok) {
        state.SkipWithError("an exchange failed");
    } else if (!total) {
        state.SkipWithError("callgrind's dump was not found");
    } else {
        state.counters["instructions"] = static_cast<double>(*total) / static_cast<double>(state.iterations());
    }
}

void ip_instructions_exports(benchmark::State& state) {
    try {
        InstantTerminal terminal(TerminalMode::answer, signed_reply(json_body(REPLY_BODY_BYTES), BENCH_KEY));
        IpSession session;
        const std::wstring request = request_of(state.range(0));
        count(state, "exports/" + std::to_string(state.range(0)), [&] {
            if (QOR_SendDataByIp(request.c_str(), 5000) != 0) return false;
            return QOR_WaitForResponse()[0] == L'{';
        });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void ip_instructions_bare(benchmark::State& state) {
    try {
        InstantTerminal terminal(TerminalMode::answer, signed_reply(json_body(REPLY_BODY_BYTES), BENCH_KEY));
        qor_test::NoTransportConnector signer(BENCH_KEY);
        const std::string request = narrow(request_of(state.range(0)).c_str());
        BareExchange exchange(signer.create_sign_message(request));
        count(state, "bare/" + std::to_string(state.range(0)), [&] {
            // The library signs every request: so does the floor.
            benchmark::DoNotOptimize(signer.create_sign_message(request));
            return exchange.run_once() > 0;
        });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

std::string millions(double count) { return fixed(count / 1e6, 3) + " M"; }

void build_table(const Results& results, ResultTable& table) {
    for (const std::int64_t size : {SMALL_REQUEST, LARGE_REQUEST}) {
        const Result* ours = results.find("ip_instructions_exports/" + std::to_string(size));
        const Result* floor = results.find("ip_instructions_bare/" + std::to_string(size));
        if (!ours || !floor || !ours->ok || !floor->ok) continue;
        const double library = ours->counter("instructions");
        const double reference = floor->counter("instructions");
        const std::string request = size == SMALL_REQUEST ? "bench request" : "64 KiB request";
        table.add({"IP transaction, " + request + ", instructions", millions(library),
                   "bare sockets + signing " + millions(reference), times(library / reference), "-", Verdict::none});
        if (size == LARGE_REQUEST) {
            // What each request byte costs beyond the floor, the fixed part
            // of a transaction taken off.
            const Result* small_ours = results.find("ip_instructions_exports/" + std::to_string(SMALL_REQUEST));
            const Result* small_floor = results.find("ip_instructions_bare/" + std::to_string(SMALL_REQUEST));
            if (!small_ours || !small_floor || !small_ours->ok || !small_floor->ok) continue;
            const double fixed_part = small_ours->counter("instructions") - small_floor->counter("instructions");
            const double extra_bytes = static_cast<double>(LARGE_REQUEST) - static_cast<double>(bench_request().size());
            const double per_byte = (library - reference - fixed_part) / extra_bytes;
            // One pass over the request narrows and checks it (about 2 per
            // unit, 4 to 5 with the copies); two passes took about 26.
            constexpr double MAX_PER_BYTE = 8;
            table.add({"instructions per request byte beyond the floor", fixed(per_byte, 1), "-", "-", "<= 8",
                       per_byte <= MAX_PER_BYTE ? Verdict::met : Verdict::missed});
        }
    }
}

}  // namespace

BENCHMARK(ip_instructions_exports)->Arg(SMALL_REQUEST)->Arg(LARGE_REQUEST)->Iterations(COUNTED);
BENCHMARK(ip_instructions_bare)->Arg(SMALL_REQUEST)->Arg(LARGE_REQUEST)->Iterations(COUNTED);

int main(int argc, char** argv) {
    return qor_bench::run_benchmarks(argc, argv, "IP instructions (callgrind)", build_table);
}
