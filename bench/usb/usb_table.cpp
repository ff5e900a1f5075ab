// The USB figures: a transaction against its floor of two read windows,
// cancel latency against the read window it has to wait out, idle CPU
// against one core.
#include "usb/usb_table.h"

namespace qor_bench {

namespace {

constexpr double WINDOW_US = 300000;
constexpr double CANCEL_SLACK_US = 20000;
// The drain's quiet window and the one that ends the reply.
constexpr double TRANSACTION_FLOOR_US = 2 * WINDOW_US;

bool usable(const Result* result, ResultTable& table, const std::string& figure) {
    if (result && result->ok) return true;
    if (result) table.add({figure, "error: " + result->error, "-", "-", "-", Verdict::missed});
    return false;
}

}  // namespace

void build_usb_table(const Results& results, ResultTable& table) {
    const char* transaction_figure = "USB transaction, send to reply, quiet line, median";
    if (const Result* transaction = results.find("usb_transaction_quiet_line");
        usable(transaction, table, transaction_figure)) {
        const double median = transaction->counter("median_us");
        // One window more than the floor means the exchange has gained a window.
        table.add({transaction_figure, fixed(median / 1e3, 1) + " ms", "2 read windows 600 ms",
                   times(median / TRANSACTION_FLOOR_US), "< 900 ms",
                   median < TRANSACTION_FLOOR_US + WINDOW_US ? Verdict::met : Verdict::missed});
        const double worst = transaction->counter("max_us");
        table.add({"USB transaction, send to reply, slowest", fixed(worst / 1e3, 1) + " ms", "2 read windows 600 ms",
                   times(worst / TRANSACTION_FLOOR_US), "-", Verdict::none});
    }
    const char* cancel_figure = "USB cancel before the first byte, slowest of 10";
    if (const Result* cancel = results.find("usb_cancel_before_first_byte"); usable(cancel, table, cancel_figure)) {
        const double worst = cancel->counter("max_us");
        table.add({cancel_figure, fixed(worst / 1e3, 1) + " ms", "read window 300 ms", times(worst / WINDOW_US),
                   "<= 320 ms", worst <= WINDOW_US + CANCEL_SLACK_US ? Verdict::met : Verdict::missed});
        table.add({"USB cancel before the first byte, median", fixed(cancel->counter("median_us") / 1e3, 1) + " ms",
                   "read window 300 ms", times(cancel->counter("median_us") / WINDOW_US), "-", Verdict::none});
    }
    const char* idle_figure = "USB idle CPU, 10 s wait, no reply";
    if (const Result* idle = results.find("usb_idle_no_reply"); usable(idle, table, idle_figure)) {
        const double pct = idle->counter("cpu_share_pct");
        table.add({idle_figure, fixed(idle->counter("cpu_ms"), 1) + " ms CPU",
                   "one core " + fixed(idle->counter("wall_ms"), 0) + " ms", fixed(pct, 3) + " %", "< 1 %",
                   pct < 1.0 ? Verdict::met : Verdict::missed});
    }
}

}  // namespace qor_bench
