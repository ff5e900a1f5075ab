#include "reference_soak.h"

#include <chrono>
#include <future>
#include <thread>

#include "exports_fixture.h"
#include "host_thread.h"

namespace reliability {

void take_late_replies(std::vector<std::string>& taken) {
    for (std::string late = narrow(QOR_TakeLateReply()); !late.empty(); late = narrow(QOR_TakeLateReply()))
        taken.push_back(late);
}

HostBooks run_reference_sales(const std::vector<SalePlan>& plan, Steps& steps,
                              const std::function<int(const wchar_t*, int)>& send) {
    HostBooks books;
    HostThread canceller;
    const auto run_started = Clock::now();
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const long ref = static_cast<long>(i) + 1;
        const SalePlan& step = plan[i];
        if (QOR_SetReplyReference(wide(sale_reference(ref)).c_str()) != 0)
            books.troubles.push_back("sale " + std::to_string(ref) + ": the reference was refused");
        // The cancel runs beside the send and the wait, at a random moment.
        std::future<void> cancelled;
        if (step.cancel) {
            cancelled = canceller.run([after = step.cancel_after_us] {
                std::this_thread::sleep_for(std::chrono::microseconds(after));
                QOR_CancelWaitingPosTerminal();
            });
        }
        const auto started = Clock::now();
        if (send(wide(sale_request(ref)).c_str(), step.timeout_ms) != 0) {
            books.troubles.push_back("sale " + std::to_string(ref) + ": the send was refused: " +
                                     std::to_string(QOR_GetErrorCode()) + " " + narrow(QOR_GetErrorMessage()));
        }
        HostSale sale;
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

}  // namespace reliability
