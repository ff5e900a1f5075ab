// The drain before the request: bounded while the terminal keeps writing,
// and ended by a cancel, which then stops the send before anything is written.
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "usb_connector_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::TerminalStandIn;
using usb_test::UsbConnectorTest;
using Clock = std::chrono::steady_clock;

// Everything the connector called back, without its log lines.
std::vector<std::string> callable_calls(const usb_test::Reports& reports) {
    std::vector<std::string> calls;
    for (const std::string& entry : reports.all())
        if (entry.compare(0, 5, "log: ") != 0) calls.push_back(entry);
    return calls;
}

TEST_F(UsbConnectorTest, ACancelDuringTheDrainStopsTheSendAndNothingIsWritten) {
    std::atomic<bool> stop{false};
    terminal->play([&stop](TerminalStandIn& t) { usb_test::chatter_until_request(t, stop, 10s); });
    auto send = std::async(std::launch::async, [this] { connector->send_transaction("sale", 1000); });
    std::this_thread::sleep_for(600ms);  // listed, opened, draining
    ASSERT_TRUE(qor::PosUsbConnector::is_send_in_progress());

    const auto start = Clock::now();
    connector->cancel_waiting_pos_terminal();
    EXPECT_TRUE(qor::PosUsbConnector::wait_for_send_end(5000ms));
    // Within one read window, with slack for a busy machine.
    EXPECT_LT(Clock::now() - start, 1000ms);
    send.get();
    EXPECT_FALSE(qor::PosUsbConnector::is_send_in_progress());

    std::this_thread::sleep_for(500ms);  // a request written late would show now
    stop = true;
    terminal->join();
    EXPECT_TRUE(terminal->received().empty());
    EXPECT_TRUE(callable_calls(reports).empty());
    EXPECT_TRUE(reports.has("log: Cancel waiting POS terminal..."));
    EXPECT_TRUE(reports.has("log: Send cancelled before the request was written."));
    EXPECT_TRUE(reports.starting_with("log: Write data: ").empty());
    expect_idle();

    // The next send has a cancel state of its own: it goes out.
    answer_with({"OK"});
    transact("again", 1500);
    terminal->join();
    EXPECT_EQ(terminal->received(), std::vector<std::string>{qor_test::sign("again", kKey)});
    EXPECT_EQ(callable_calls(reports), (std::vector<std::string>{"waiting", "received: OK"}));
}

TEST_F(UsbConnectorTest, ACancelWithNoSendRunningDoesNotStopTheNextSend) {
    connector->cancel_waiting_pos_terminal();
    EXPECT_FALSE(qor::PosUsbConnector::is_send_in_progress());
    EXPECT_TRUE(qor::PosUsbConnector::wait_for_send_end(0ms));

    answer_with({"OK"});
    transact("sale", 1500);
    terminal->join();
    EXPECT_EQ(terminal->received().size(), 1u);
    EXPECT_EQ(callable_calls(reports), (std::vector<std::string>{"waiting", "received: OK"}));
    EXPECT_FALSE(reports.has("log: Send cancelled before the request was written."));
}

TEST_F(UsbConnectorTest, WaitForSendEndIsBoundedWhileASendDrains) {
    std::atomic<bool> stop{false};
    terminal->play([&stop](TerminalStandIn& t) { usb_test::chatter_until_request(t, stop, 10s); });
    auto send = std::async(std::launch::async, [this] { connector->send_transaction("sale", 1000); });
    std::this_thread::sleep_for(500ms);

    const auto start = Clock::now();
    EXPECT_FALSE(qor::PosUsbConnector::wait_for_send_end(100ms));
    EXPECT_LT(Clock::now() - start, 600ms);
    // The bound of the drain ends the send; the request then goes out.
    EXPECT_TRUE(qor::PosUsbConnector::wait_for_send_end(5000ms));
    send.get();
    terminal->join();
    EXPECT_EQ(terminal->received(), std::vector<std::string>{qor_test::sign("sale", kKey)});
    EXPECT_TRUE(reports.has("log: Drain stopped after 2000 ms: the terminal kept sending."));
    EXPECT_EQ(callable_calls(reports), std::vector<std::string>{"waiting"});
}

}  // namespace
