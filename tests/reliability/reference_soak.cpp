/*
 * Sends the planned sales one after another through the exported QOR_ functions, keeps what the
 * host saw of each, and then has those books audited against the terminal's ledger and the
 * library's log. run_reference_sales adds one HostSale per plan entry, in order, so entry i is
 * sale i + 1 on every side. audit_and_report passes the finished books to audit_sales, prints
 * figures and findings, and turns open findings into test failures; known ones join them only past
 * a rate or on request.
 */
#include "reference_soak.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "build_flavour.h"

#include "exports_fixture.h"
#include "host_thread.h"

namespace reliability {

// An empty text means nothing more is kept and ends the loop. New texts are appended; what the
// list already holds stays.
void take_late_replies(std::vector<std::string>& taken) {
    for (std::string late = narrow(QOR_TakeLateReply()); !late.empty(); late = narrow(QOR_TakeLateReply()))
        taken.push_back(late);
}

HostBooks run_reference_sales(const std::vector<SalePlan>& plan, Steps& steps,
                              const std::function<int(const wchar_t*, int)>& send,
                              const std::function<void(long)>& before_sale) {
    HostBooks books;
    // Late answers an earlier test of the process left: none of these sales'.
    std::vector<std::string> earlier;
    // Left in the library, they would come out after sale 1 and could be audited as answers the
    // terminal never wrote.
    take_late_replies(earlier);
    HostThread canceller;
    const auto run_started = Clock::now();
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const long ref = static_cast<long>(i) + 1;
        const SalePlan& step = plan[i];
        if (before_sale) before_sale(ref);
        // A refusal is only noted and the sale still runs, so the books keep one entry per plan
        // entry.
        if (QOR_SetReplyReference(wide(sale_reference(ref)).c_str()) != 0)
            books.troubles.push_back("sale " + std::to_string(ref) + ": the reference was refused");
        // The cancel runs beside the send and the wait, at a random moment.
        std::future<void> cancelled;
        if (step.cancel) {
            // The delay counts from the start of this task, which is queued before the send, so
            // the cancel can fall before, during or after the send or the wait.
            cancelled = canceller.run([after = step.cancel_after_us] {
                std::this_thread::sleep_for(std::chrono::microseconds(after));  // the cancel's random moment
                QOR_CancelWaitingPosTerminal();
            });
        }
        // Taken before the send, so wait_ms covers send and wait together; wait_started_at below
        // is the later point from which the audit counts the time-out.
        const auto started = Clock::now();
        if (send(wide(sale_request(ref)).c_str(), step.timeout_ms) != 0) {
            books.troubles.push_back("sale " + std::to_string(ref) + ": the send was refused: " +
                                     std::to_string(QOR_GetErrorCode()) + " " + narrow(QOR_GetErrorMessage()));
        }
        HostSale sale;
        sale.wait_started_at = std::chrono::steady_clock::now();
        sale.reply = narrow(QOR_WaitForResponse());
        sale.wait_ms = ms(Clock::now() - started);
        sale.code = QOR_GetErrorCode();
        sale.message = narrow(QOR_GetErrorMessage());
        sale.outcome = QOR_GetLastOutcome();
        steps.post(ref, Step::wait_returned);
        // Its cancel belongs to this sale: the next one starts after it.
        if (cancelled.valid()) cancelled.wait();
        books.sales.push_back(sale);
        // The till's reconciling step after every sale.
        take_late_replies(books.taken_late);
    }
    books.run_ms = ms(Clock::now() - run_started);
    return books;
}

namespace {

// The log of the sale a finding names, from the first line with its
// reference to the first line of the sale after the next one, so that a
// finding can be read against what the library did.
void print_log_of_sale(const std::string& finding, const std::vector<std::string>& log_lines) {
    constexpr std::size_t MOST_LINES = 80;
    std::smatch named;
    // The space after the digits matters: "sale 7 (in time" matches, while a trouble such as "sale
    // 7: the send was refused" does not and prints no log.
    if (!std::regex_search(finding, named, std::regex("sale ([0-9]+) "))) return;
    const long ref = std::stol(named[1].str());
    const std::string own = "\"S-" + std::to_string(ref) + "-R\"";
    const std::string after = "\"S-" + std::to_string(ref + 2) + "-R\"";
    std::size_t shown = 0;
    bool in_sale = false;
    for (const std::string& line : log_lines) {
        // For sale 7 printing starts at "S-7-R" and stops before "S-9-R", so sale 8 is shown too.
        // Once started, lines without any reference are printed as well.
        if (!in_sale && line.find(own) == std::string::npos) continue;
        if (in_sale && line.find(after) != std::string::npos) break;
        in_sale = true;
        if (++shown > MOST_LINES) break;
        std::printf("  log: %s\n", line.c_str());
    }
}

}  // namespace

void audit_and_report(const char* transport, unsigned seed, const std::vector<SalePlan>& plan, const HostBooks& books,
                      const TerminalLedger& terminal, const std::vector<std::string>& log_lines) {
    constexpr std::size_t MOST_SHOWN = 400;
    constexpr std::size_t MOST_FAILURES = 10;
    SoakFindings findings;
    findings.open = books.troubles;
    const SoakFigures figures = audit_sales(plan, books.sales, terminal, books.taken_late, log_lines, findings);
    std::printf("reference soak, %s: %zu sales in %lld ms (seed %u): %s; %zu open findings, %zu of known faults\n",
                transport, plan.size(), books.run_ms, seed, describe(figures).c_str(), findings.open.size(),
                findings.known.size());
    for (std::size_t i = 0; i < findings.open.size() && i < MOST_SHOWN; ++i)
        std::printf("finding: %s\n", findings.open[i].c_str());
    for (std::size_t i = 0; i < findings.known.size() && i < MOST_SHOWN; ++i)
        std::printf("known fault: %s\n", findings.known[i].c_str());
    constexpr std::size_t MOST_LOGGED = 3;
    std::vector<std::string> all = findings.open;
    all.insert(all.end(), findings.known.begin(), findings.known.end());
    for (std::size_t i = 0; i < all.size() && i < MOST_LOGGED; ++i) print_log_of_sale(all[i], log_lines);
    std::vector<std::string> failing = findings.open;
    // Compares the rate without dividing. Runs under 1000 sales count as 1000, so 200 sales may
    // have KNOWN_PER_THOUSAND known findings, and 5000 sales five times that.
    const bool too_many_known =
        findings.known.size() * 1000 > KNOWN_PER_THOUSAND * std::max<std::size_t>(plan.size(), 1000);
    if (too_many_known || from_environment("QOR_REFERENCE_SOAK_STRICT", 0) == 1)
        failing.insert(failing.end(), findings.known.begin(), findings.known.end());
    for (std::size_t i = 0; i < failing.size() && i < MOST_FAILURES; ++i) ADD_FAILURE() << failing[i];
    if (failing.size() > MOST_FAILURES) ADD_FAILURE() << failing.size() - MOST_FAILURES << " more findings";
    // The audit stops at the shorter of plan and books, so a missing sale shows up here.
    EXPECT_EQ(figures.sales, static_cast<long>(plan.size()));
    EXPECT_EQ(figures.wrong_replies, 0);
}

}  // namespace reliability
