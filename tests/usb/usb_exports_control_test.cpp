// The host's control of a USB job through the C interface: cancel, Init and
// Release during a wait, the busy flag, the key, refused arguments.
#include <termios.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "usb_exports_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::TerminalStandIn;
using usb_test::UsbExportsTest;
using usb_test::wide;
using Clock = std::chrono::steady_clock;

// Sends, then waits on a second host thread; the future holds the reply.
std::future<std::wstring> send_and_wait_elsewhere(const wchar_t* request, int timeout_ms) {
    EXPECT_EQ(QOR_SendDataByUsb(request, timeout_ms), 0);
    return std::async(std::launch::async, [] { return std::wstring(QOR_WaitForResponse()); });
}

TEST_F(UsbExportsTest, CancelFromASecondThreadBeforeTheFirstByte) {
    terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
    auto wait = send_and_wait_elsewhere(L"sale", 10000);
    ASSERT_TRUE(wait_until_job_runs(3000ms));

    const auto start = Clock::now();
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    // The cancel returns only once the job has ended, and well before the time-out.
    EXPECT_FALSE(qor::PosUsbConnector::is_job_still_running());
    EXPECT_LT(Clock::now() - start, 3000ms);
    EXPECT_EQ(wait.wait_for(1000ms), std::future_status::ready);
    EXPECT_EQ(wait.get(), L"");
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    // Written, then cancelled: the terminal may have acted on it.
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_UNKNOWN);
    EXPECT_TRUE(logged("Cancel waiting POS terminal..."));
    terminal->join();

    answer_with({"OK"});
    EXPECT_EQ(transact("after the cancel", 1000), L"OK");
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_REPLIED);
}

// A cancel once the reply has begun: the reply still arrives whole and is
// delivered, or, still coming at the cancel's bound, is cut with no error.
// Either way the cancel returns within 2 s.
TEST_F(UsbExportsTest, ACancelAfterTheFirstBytesReturnsWithinTwoSeconds) {
    const std::string body = R"({"result":"approved","receipt":"the rest comes after the cancel"})";
    const std::string reply = qor_test::sign(body, kKey);
    const std::size_t first = 30;
    struct Case {
        const char* what;
        std::size_t part;  // the rest comes after the cancel in parts of this size
        std::chrono::milliseconds gap;
        std::wstring returned;
    };
    const std::vector<Case> cases = {
        {"the rest over 1.2 s", (reply.size() - first + 5) / 6, 200ms, wide(body)},
        {"the rest a byte every 150 ms", 1, 150ms, L""},
    };
    for (const Case& c : cases) {
        std::promise<void> cancelling;
        std::atomic<bool> stop{false};
        terminal->play([&, go = cancelling.get_future().share()](TerminalStandIn& t) {
            if (t.receive(5000ms).empty()) return;
            t.send(reply.substr(0, first));
            if (go.wait_for(5s) != std::future_status::ready) return;
            for (std::size_t at = first; at < reply.size() && !stop; at += c.part) {
                std::this_thread::sleep_for(c.gap);
                t.send(reply.substr(at, c.part));
            }
        });
        const std::size_t received_before = log_lines_starting_with("Received data: ").size();
        auto wait = send_and_wait_elsewhere(L"sale", 5000);
        // The log file is the host's only view of the first bytes.
        while (log_lines_starting_with("Received data: ").size() == received_before &&
               wait.wait_for(5ms) != std::future_status::ready) {
        }
        cancelling.set_value();
        const auto start = Clock::now();
        EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0) << c.what;
        const auto took = Clock::now() - start;
        stop = true;
        terminal->join();

        EXPECT_LT(took, 2000ms) << c.what;
        EXPECT_EQ(wait.get(), c.returned) << c.what;
        EXPECT_EQ(QOR_GetErrorCode(), 0) << c.what;
        EXPECT_FALSE(logged("Invalid hash. (Error Code: 8)")) << c.what;
        EXPECT_EQ(logged("Reply cut by a cancel."), c.returned.empty()) << c.what;
        tcflush(terminal->slave_descriptor(), TCIFLUSH);
    }
}

// A cancel from a second thread while the terminal's approval arrives, round
// after round at moments spread over its arrival: a reply the library has
// taken ("Received data: " with all of it) reaches the wait; a cancel that
// came first leaves the empty text, and the request's outcome says the
// terminal may have acted on it.
TEST_F(UsbExportsTest, AReplyTakenAroundACancelIsTheSalesOutcome) {
    constexpr int rounds = 16;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string body = "{\"sale\":" + std::to_string(round) + "}";
        const std::string reply = qor_test::sign(body, kKey);
        std::promise<void> written;
        terminal->play([&reply, &written](TerminalStandIn& t) {
            if (t.receive(5000ms).empty()) return;
            t.send(reply);
            written.set_value();
        });
        const std::size_t taken_before = log_lines_starting_with("Received data: " + reply).size();
        auto wait = send_and_wait_elsewhere(wide(body).c_str(), 5000);
        ASSERT_EQ(written.get_future().wait_for(5s), std::future_status::ready);
        // Spread over the reply's arrival and the read window that ends it.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
        EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
        const std::wstring got = wait.get();
        terminal->join();
        const bool taken = log_lines_starting_with("Received data: " + reply).size() > taken_before;
        if (taken) {
            EXPECT_EQ(got, wide(body)) << "the reply was taken, yet the wait lost it";
            EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_REPLIED);
        } else {
            EXPECT_EQ(got, L"");
            EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_UNKNOWN);
        }
        EXPECT_EQ(QOR_GetErrorCode(), 0);
        tcflush(terminal->slave_descriptor(), TCIFLUSH);
    }
}

class UsbExportsDuringAWait : public UsbExportsTest, public testing::WithParamInterface<bool> {};

TEST_P(UsbExportsDuringAWait, InitOrReleaseEndsTheWaitFirst) {
    const bool init_again = GetParam();
    terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
    auto wait = send_and_wait_elsewhere(L"sale", 10000);
    ASSERT_TRUE(wait_until_job_runs(3000ms));

    const auto start = Clock::now();
    if (init_again) {
        EXPECT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);
    } else {
        QOR_ReleaseUsbConnection();
    }
    EXPECT_LT(Clock::now() - start, 3000ms);
    EXPECT_FALSE(qor::PosUsbConnector::is_job_still_running());
    EXPECT_EQ(wait.wait_for(1000ms), std::future_status::ready);
    EXPECT_EQ(wait.get(), L"");
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_UNKNOWN);
    terminal->join();

    if (init_again) {
        answer_with({"OK"});
        EXPECT_EQ(transact("on the new connector", 1000), L"OK");
    } else {
        EXPECT_EQ(QOR_SendDataByUsb(L"sale", 1000), -1);
        EXPECT_EQ(QOR_GetErrorCode(), -10004);
        EXPECT_EQ(std::wstring(QOR_GetErrorMessage()), L"The PosUsbConnector object is NULL");
    }
}

INSTANTIATE_TEST_SUITE_P(InitAndRelease, UsbExportsDuringAWait, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("init") : std::string("release");
                         });

// Refused with -10005 for the calling thread; the reply of the request in
// flight, newer than that refusal, is what the thread reads after its wait.
TEST_F(UsbExportsTest, ASendWhileARequestIsInFlightSendsNothing) {
    terminal->play([](TerminalStandIn& t) {
        t.receive(5000ms);
        t.send("OK");
        t.receive(1000ms);  // a second frame, if one came
    });
    ASSERT_EQ(QOR_SendDataByUsb(L"first", 1500), 0);
    EXPECT_EQ(QOR_SendDataByUsb(L"second", 1500), -1);
    EXPECT_EQ(QOR_GetErrorCode(), QOR_TRANSACTION_IN_FLIGHT_ERROR);
    EXPECT_EQ(std::wstring(QOR_GetErrorMessage()), L"A transaction is already in flight");
    EXPECT_EQ(std::wstring(QOR_WaitForResponse()), L"OK");
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    terminal->join();

    EXPECT_EQ(terminal->received(), std::vector<std::string>{qor_test::sign("first", kKey)});
    EXPECT_EQ(log_lines_starting_with("Write data: ").size(), 1u);
}

TEST_F(UsbExportsTest, AWaitWithNothingInFlightReturnsAtOnceAndNotTheLastReply) {
    answer_with({"OK"});
    EXPECT_EQ(transact("status", 1000), L"OK");

    const auto start = Clock::now();
    EXPECT_EQ(std::wstring(QOR_WaitForResponse()), L"");
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST_F(UsbExportsTest, AReplyNeitherSignedNorAStatusFailsTheCheckAndEndsTheRequest) {
    // Reported as a bad hash, not dropped as if the terminal had not answered.
    // The request is over, so the next send must go out.
    answer_with({"ok, but not a reply"});
    EXPECT_EQ(transact("sale", 1000), L"");
    EXPECT_EQ(QOR_GetErrorCode(), 8);
    EXPECT_EQ(std::wstring(QOR_GetErrorMessage()), L"Invalid hash.");
    terminal->join();

    answer_with({"OK"});
    EXPECT_EQ(transact("again", 1000), L"OK");
    EXPECT_EQ(log_lines_starting_with("Write data: ").size(), 2u);
}

TEST_F(UsbExportsTest, UpdateKeySignsAndChecksWithTheNewKey) {
    const std::string new_key = "the key of next week";
    const std::string body = R"({"result":"approved"})";
    ASSERT_EQ(QOR_UpdateKey(wide(new_key).c_str()), 0);

    std::optional<std::string> request_seen;
    terminal->play([&request_seen, new_key, body](TerminalStandIn& t) {
        request_seen = TerminalStandIn::verified_request(t.receive(5000ms), new_key);
        t.send(qor_test::sign(body, new_key));
    });
    EXPECT_EQ(transact("sale", 1500), wide(body));
    terminal->join();
    EXPECT_EQ(request_seen, std::string("sale"));

    answer_with({qor_test::sign(body, kKey)});  // the old key no longer passes
    EXPECT_EQ(transact("sale", 1500), L"");
    EXPECT_EQ(QOR_GetErrorCode(), 8);
}

TEST_F(UsbExportsTest, RefusedArgumentsNeverReachTheLine) {
    struct Case {
        const wchar_t* request;
        int timeout_ms;
    };
    const Case cases[] = {{nullptr, 1000}, {L"", 1000}, {L"sale", 0}, {L"sale", -1}, {L"price \u20ac", 1000}};
    for (const Case& c : cases) {
        EXPECT_EQ(QOR_SendDataByUsb(c.request, c.timeout_ms), -1);
        EXPECT_EQ(QOR_GetErrorCode(), -10001);
        // Nothing in flight: the wait returns at once.
        EXPECT_EQ(std::wstring(QOR_WaitForResponse()), L"");
    }
    EXPECT_EQ(terminal->receive(500ms), "");
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
