// One IP transaction through the exports against the instant terminal, and
// the bare-socket floor of the same exchange. Both also count what one
// transaction costs the process: threads started, heap allocations and the
// peak of the live heap during it.
#include <sys/resource.h>

#include <algorithm>
#include <exception>

#include <benchmark/benchmark.h>

#include "ip/bare_exchange.h"
#include "ip/instant_terminal.h"
#include "ip/ip_session.h"
#include "support/latency_samples.h"
#include "support/resource_counters.h"
#include "no_transport_connector.h"

namespace {

using namespace qor_bench;

// The row labels in ip_table.cpp say "1 KiB reply" for this size.
constexpr std::size_t REPLY_BODY_BYTES = 1024;
constexpr int TRANSACTIONS = 200;
constexpr int WARM_UP = 3;

// On Linux ru_maxrss is in KiB and is the high-water mark of the whole process. It never falls, so
// a difference of two readings shows only growth beyond the earlier peak.
long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Times and counts each call of one_exchange (which returns false on a failure).
template <typename Exchange>
void measure(benchmark::State& state, Exchange one_exchange) {
    // These exchanges run before any count or sample is taken, so that one-time set-up on first
    // use is not charged to the measured transactions.
    for (int i = 0; i < WARM_UP; ++i) {
        if (!one_exchange()) {
            state.SkipWithError("the warm-up exchange failed");
            return;
        }
    }
    // Without this check, counters that nobody feeds would be reported as a cost of zero.
    if (!counting_works()) {
        state.SkipWithError("the counting malloc and pthread_create are not in use");
        return;
    }
    LatencySamples samples(TRANSACTIONS);
    ResourceCounts spent;
    std::int64_t heap_peak = 0;
    const long rss_before = max_rss_kib();
    for (auto _ : state) {
        // The counts and the peak reset are taken outside the two clock readings, so they add
        // nothing to the latency.
        const ResourceCounts before = resource_counts();
        reset_heap_peak();
        const auto start = Clock::now();
        const bool ok = one_exchange();
        const auto end = Clock::now();
        // Read before the sample is stored, so that the bench's own bookkeeping is not counted as
        // part of the exchange.
        const ResourceCounts used = resource_counts() - before;
        // Keeps the largest peak of any one transaction; the other costs are summed and averaged.
        heap_peak = std::max(heap_peak, heap_peak_above_reset());
        if (!ok) {
            state.SkipWithError("an exchange failed");
            return;
        }
        spent.threads_started += used.threads_started;
        spent.allocations += used.allocations;
        spent.bytes_allocated += used.bytes_allocated;
        state.SetIterationTime(seconds_between(start, end));
        samples.add(seconds_between(start, end));
    }
    // Turns the sums into costs per transaction: 400 threads over 200 iterations is reported as 2.
    const double n = static_cast<double>(state.iterations());
    state.counters["median_us"] = samples.median_us();
    state.counters["p90_us"] = samples.quantile_us(0.9);
    state.counters["max_us"] = samples.max_us();
    state.counters["threads"] = static_cast<double>(spent.threads_started) / n;
    state.counters["allocs"] = static_cast<double>(spent.allocations) / n;
    state.counters["alloc_bytes"] = static_cast<double>(spent.bytes_allocated) / n;
    state.counters["heap_peak_bytes"] = static_cast<double>(heap_peak);
    state.counters["rss_growth_kib"] = static_cast<double>(max_rss_kib() - rss_before);
}

void ip_transaction_exports(benchmark::State& state) {
    try {
        InstantTerminal terminal(TerminalMode::answer, signed_reply(json_body(REPLY_BODY_BYTES), BENCH_KEY));
        // Made after the terminal and so released before it: the terminal outlives the library's
        // connection.
        IpSession session;
        const std::wstring request = bench_request();
        const std::uint64_t refused_before = terminal.refused_connects();
        measure(state, [&] {
            if (QOR_SendDataByIp(request.c_str(), 5000) != 0) return false;
            const wchar_t* reply = QOR_WaitForResponse();
            // A reply counts only if its text opens a JSON object; an empty string starts with the
            // terminator and fails the exchange.
            return reply[0] == L'{';
        });
        // The max with 1 avoids a division by zero when measure() gave up before the first
        // iteration.
        state.counters["refused_per_txn"] =
            static_cast<double>(terminal.refused_connects() - refused_before) /
            static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    } catch (const std::exception& e) {
        // A port that cannot be had, or a failed connector set-up, becomes a benchmark error,
        // which usable() in ip_table.cpp turns into a missed row.
        state.SkipWithError(e.what());
    }
}

void ip_exchange_bare(benchmark::State& state) {
    try {
        InstantTerminal terminal(TerminalMode::answer, signed_reply(json_body(REPLY_BODY_BYTES), BENCH_KEY));
        // The frame the library would send for the same request.
        qor_test::NoTransportConnector signer(BENCH_KEY);
        // Signed once, before measuring, so the floor holds socket work only and no signing.
        BareExchange exchange(signer.create_sign_message(narrow(bench_request().c_str())));
        // Both -1 and an empty reply fail the exchange.
        measure(state, [&] { return exchange.run_once() > 0; });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace

// The fixed count gives both benchmarks the same number of samples, and manual time makes the
// library report what measure() passes to SetIterationTime, without the counting around it.
BENCHMARK(ip_transaction_exports)->Iterations(TRANSACTIONS)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ip_exchange_bare)->Iterations(TRANSACTIONS)->UseManualTime()->Unit(benchmark::kMicrosecond);
