// The IP figures: the transaction against its bare-socket floor, cancel
// latency against a bare wake-up, idle CPU against one core, and the cost of
// one transaction against the floor's.
#include <string>

#include "support/bench_main.h"

namespace {

using qor_bench::fixed;
using qor_bench::Result;
using qor_bench::Row;
using qor_bench::Verdict;

std::string ms(double us) { return fixed(us / 1e3, 3) + " ms"; }

// Tells apart two kinds of unusable result. A null one, from a bench that did not run, adds no
// row; a failed one adds an error row that counts as missed. Both return false, and the caller
// then leaves the figure out.
bool usable(const Result* result, qor_bench::ResultTable& table, const std::string& figure) {
    if (result && result->ok) return true;
    if (result) table.add({figure, "error: " + result->error, "-", "-", "-", Verdict::missed});
    return false;
}

void add_transaction_rows(const qor_bench::Results& results, qor_bench::ResultTable& table) {
    const Result* ours = results.find("ip_transaction_exports");
    const Result* floor = results.find("ip_exchange_bare");
    const std::string figure = "IP transaction, 1 KiB reply, median";
    // The floor is looked at only when the library's result is usable, so at most one error row
    // appears.
    if (!usable(ours, table, figure) || !usable(floor, table, figure)) return;

    constexpr double MAX_OVERHEAD_US = 5000;
    // The target is on the difference, not the ratio: medians of 1200 us and 200 us give an
    // overhead of 1000, which is within 5000. The limit's text in the row is a literal and has to
    // change together with the constant.
    const double overhead = ours->counter("median_us") - floor->counter("median_us");
    table.add({figure, ms(ours->counter("median_us")), "bare sockets " + ms(floor->counter("median_us")),
               "+" + ms(overhead), "<= +5 ms", overhead <= MAX_OVERHEAD_US ? Verdict::met : Verdict::missed});
    table.add({"IP transaction, 90th percentile", ms(ours->counter("p90_us")),
               "bare sockets " + ms(floor->counter("p90_us")),
               "+" + ms(ours->counter("p90_us") - floor->counter("p90_us")), "-", Verdict::none});
    table.add({"IP transaction, slowest of 200", ms(ours->counter("max_us")),
               "bare sockets " + ms(floor->counter("max_us")), "-", "-", Verdict::none});
    // The library listens from the send on, so a terminal as quick as this
    // one should never be refused; a count above zero would show the reply
    // connection arriving before the listener again.
    table.add({"reply connects refused per transaction (retried)", fixed(ours->counter("refused_per_txn"), 2),
               "bare sockets 0.00", "-", "-", Verdict::none});

    // One row's recipe: the counter is looked up under the same name in both results, and decimals
    // and unit shape both texts.
    struct Cost {
        const char* figure;
        const char* counter;
        int decimals;
        const char* unit;
    };
    for (const Cost c : {Cost{"threads started per transaction", "threads", 1, ""},
                         Cost{"heap allocations per transaction", "allocs", 1, ""},
                         Cost{"heap bytes allocated per transaction", "alloc_bytes", 0, " B"},
                         Cost{"peak live-heap growth in a transaction", "heap_peak_bytes", 0, " B"},
                         Cost{"RSS high-water growth over 200 transactions", "rss_growth_kib", 0, " KiB"}}) {
        const double value = ours->counter(c.counter);
        const double reference = floor->counter(c.counter);
        // A floor of zero allows no ratio, so the plain difference is shown instead: 2 threads
        // against 0 give +2.0, while 30 allocations against 10 are shown as a ratio of 3.
        table.add({c.figure, fixed(value, c.decimals) + c.unit, "bare sockets " + fixed(reference, c.decimals) + c.unit,
                   reference > 0 ? qor_bench::times(value / reference) : "+" + fixed(value - reference, c.decimals),
                   "-", Verdict::none});
    }
}

void add_cancel_rows(const qor_bench::Results& results, qor_bench::ResultTable& table) {
    const Result* floor = results.find("wake_floor");
    constexpr double MAX_US = 20000;
    for (const auto& c :
         {std::pair<const char*, const char*>{"ip_cancel_awaiting_connection", "IP cancel, awaiting the connection"},
          {"ip_cancel_while_reading", "IP cancel, silent connection open"}}) {
        const Result* ours = results.find(c.first);
        // Checked per figure, so a failed wake-up floor gives an error row under each cancel
        // figure whose own result is usable.
        if (!usable(ours, table, c.second) || !usable(floor, table, c.second)) continue;
        // The verdict takes the slowest cancel as it stands, without subtracting the floor: 15000
        // us against a floor of 100 us shows a difference of 14.9 ms, but it is 15000 that is held
        // to 20000.
        const double worst = ours->counter("max_us");
        table.add({std::string(c.second) + ", slowest of 15", ms(worst), "bare wake-up " + ms(floor->counter("max_us")),
                   "+" + ms(worst - floor->counter("max_us")), "<= 20 ms",
                   worst <= MAX_US ? Verdict::met : Verdict::missed});
        table.add({std::string(c.second) + ", median", ms(ours->counter("median_us")),
                   "bare wake-up " + ms(floor->counter("median_us")), "-", "-", Verdict::none});
    }
}

void add_idle_rows(const qor_bench::Results& results, qor_bench::ResultTable& table) {
    // A strict limit, unlike the inclusive ones above: a share of exactly 1.0 is missed.
    constexpr double MAX_PCT = 1.0;
    for (const auto& c :
         {std::pair<const char*, const char*>{"ip_idle_no_connection", "IP idle CPU, 10 s wait, no connection"},
          {"ip_idle_connection_closed", "IP idle CPU, 10 s wait, connection closed empty"}}) {
        const Result* ours = results.find(c.first);
        if (!usable(ours, table, c.second)) continue;
        // No second bench is needed as reference here: the wall time of the same wait stands for
        // one fully busy core.
        const double pct = ours->counter("cpu_share_pct");
        table.add({c.second, fixed(ours->counter("cpu_ms"), 1) + " ms CPU",
                   "one core " + fixed(ours->counter("wall_ms"), 0) + " ms", fixed(pct, 3) + " %", "< 1 %",
                   pct < MAX_PCT ? Verdict::met : Verdict::missed});
    }
}

// The groups are independent: one without usable results does not keep the next from adding its
// rows. Results are found by name, so the strings looked up here must match the registered bench
// names, or their rows are left out.
void build_table(const qor_bench::Results& results, qor_bench::ResultTable& table) {
    add_transaction_rows(results, table);
    add_cancel_rows(results, table);
    add_idle_rows(results, table);
}

}  // namespace

// The table builder is handed over as a callback, which gets the collected results and the table
// to fill.
int main(int argc, char** argv) { return qor_bench::run_benchmarks(argc, argv, "IP transport", build_table); }
