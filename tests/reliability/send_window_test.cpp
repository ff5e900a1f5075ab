// A send from a second host thread right as the first transaction's reply
// is delivered, through the exports. Its outcome callback clears the busy
// flag while the job's threads are still ending; a send in that window must
// wait for them and go out, not be refused by the connector with the busy
// flag left set and nothing in flight.

#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "exports_fixture.h"
#include "terminals.h"

namespace reliability {
namespace {

class SendWindow : public ExportsTest {};

TEST_F(SendWindow, ASendAsTheLastReplyArrivesWaitsForItsJobAndGoesOut) {
    const std::string first_body = "{\"status\":\"APPROVED\",\"sale\":1}";
    const std::string second_body = "{\"status\":\"APPROVED\",\"sale\":2}";
    // A few rounds: the window is short, and each round must pass.
    HandTerminal terminal;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        init_ip();
        std::atomic<bool> second_taken{false};
        std::promise<void> first_request_taken;
        terminal.play([&](HandTerminal& t) {
            if (t.take_request().empty()) return;
            first_request_taken.set_value();
            t.reply(signed_reply(first_body));
            if (t.take_request(5s).empty()) return;
            second_taken = true;
            t.reply(signed_reply(second_body));
        });
        ASSERT_EQ(QOR_SendDataByIp(L"{\"sale\":1}", 5000), 0);
        first_request_taken.get_future().wait();
        // The second till thread sends over and over: refused with -10005
        // while the first request is in flight, and the first send after that
        // must go out.
        auto second = std::async(std::launch::async, [&second_taken] {
            const auto deadline = Clock::now() + 4s;
            bool accepted = false;
            while (!accepted && Clock::now() < deadline) {
                const int result = QOR_SendDataByIp(L"{\"sale\":2}", 5000);
                accepted = result == 0;
                // The first reply, once it has come, is newer than the refusal.
                const int code = QOR_GetErrorCode();
                if (!accepted) {
                    EXPECT_TRUE(code == QOR_TRANSACTION_IN_FLIGHT_ERROR || code == 0) << code;
                }
            }
            EXPECT_TRUE(accepted);
        });
        const auto first_started = Clock::now();
        const Outcome first = outcome_of(narrow(QOR_WaitForResponse()), first_started);
        second.get();
        EXPECT_EQ(first.reply, first_body);
        const auto second_started = Clock::now();
        const Outcome second_outcome = outcome_of(narrow(QOR_WaitForResponse()), second_started);
        terminal.join();
        ASSERT_TRUE(second_taken) << "the second request never went out";
        EXPECT_EQ(second_outcome.reply, second_body);
        EXPECT_EQ(second_outcome.code, 0) << second_outcome.message;
        QOR_ReleaseIpConnection();
    }
}

}  // namespace
}  // namespace reliability
