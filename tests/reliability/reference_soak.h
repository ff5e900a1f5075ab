#pragma once
// The host's side of the reference soak, as a till runs it: each sale names
// its reference, is sent and waited for, is cancelled from another thread at
// a random moment when the plan says so, and is followed by taking every late
// answer the library kept. Meanwhile another host thread makes failing calls
// without pause (meddler.h).

#include <functional>
#include <string>
#include <vector>

#include "recording_terminal.h"
#include "sale_ledger.h"

namespace reliability {

struct HostBooks {
    std::vector<HostSale> sales;
    std::vector<std::string> taken_late;  // every text QOR_TakeLateReply gave, in order
    long long run_ms = 0;
    std::vector<std::string> troubles;  // a refused reference or send
};

// `send` is the kind's send export; `before_sale(ref)`, when given, runs
// before each sale. Posts Step::wait_returned for each sale.
HostBooks run_reference_sales(const std::vector<SalePlan>& plan, Steps& steps,
                              const std::function<int(const wchar_t*, int)>& send,
                              const std::function<void(long)>& before_sale = nullptr);

// Takes what the library still keeps.
void take_late_replies(std::vector<std::string>& taken);

// Audits the books and reports: the figures and every finding on standard
// output, the open findings (and the known ones past their rate, or with
// QOR_REFERENCE_SOAK_STRICT=1) as test failures.
void audit_and_report(const char* transport, unsigned seed, const std::vector<SalePlan>& plan, const HostBooks& books,
                      const TerminalLedger& terminal, const std::vector<std::string>& log_lines);

}  // namespace reliability
