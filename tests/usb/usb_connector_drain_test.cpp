// The drain before the request: bounded while the terminal keeps writing,
// and ended by a cancel, which then stops the send before anything is written.
#include <algorithm>
#include <atomic>
#include <cstdint>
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
    // The prefix "log: " is five characters long, so "log: Write data: ..." is dropped while
    // "waiting" and "received: OK" stay.
    for (const std::string& entry : reports.all())
        if (entry.compare(0, 5, "log: ") != 0) calls.push_back(entry);
    return calls;
}

TEST_F(UsbConnectorTest, ACancelDuringTheDrainStopsTheSendAndNothingIsWritten) {
    std::atomic<bool> stop{false};
    terminal->play([&stop](TerminalStandIn& t) { usb_test::chatter_until_request(t, stop, 10s); });
    auto send = std::async(std::launch::async, [this] { connector->send_transaction("sale", 1000); });
    ASSERT_TRUE(usb_test::wait_until_port_is_set_up(*terminal, 5s));  // listed, opened, draining
    ASSERT_TRUE(qor::PosUsbConnector::is_send_in_progress());

    const auto start = Clock::now();
    connector->cancel_waiting_pos_terminal();
    EXPECT_TRUE(qor::PosUsbConnector::wait_for_send_end(5000ms));
    // Within one read window, with slack for a busy machine.
    EXPECT_LT(Clock::now() - start, 1000ms);
    send.get();
    EXPECT_FALSE(qor::PosUsbConnector::is_send_in_progress());

    // The send has returned: no request can be written any more. None was,
    // read by the terminal or still on the line.
    stop = true;
    terminal->join();
    EXPECT_TRUE(terminal->received().empty());
    EXPECT_EQ(terminal->waiting_for_terminal(), 0u);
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

// A cancel counts only for a send that is running. If it were remembered, the send below would end
// with the cancel message and write nothing.
TEST_F(UsbConnectorTest, ACancelWithNoSendRunningDoesNotStopTheNextSend) {
    connector->cancel_waiting_pos_terminal();
    EXPECT_FALSE(qor::PosUsbConnector::is_send_in_progress());
    // A limit of zero is enough here, since with no send running there is nothing to wait for.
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
    ASSERT_TRUE(usb_test::wait_until_port_is_set_up(*terminal, 5s));  // draining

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

// Compares the logged drain text with what was on the line: no entry when nothing was read, the
// exact bytes for a known leftover, and repeated status lines for a terminal that never falls
// quiet.
TEST_F(UsbConnectorTest, TheDrainLogsWhatItTookOnOneLinePerSend) {
    const std::string status = "TTM:CONNECTED\r\n";
    struct Case {
        const char* what;
        std::string stale;  // on the line before the send
        bool chatter;       // the terminal keeps writing its status line
    };
    const std::vector<Case> cases = {
        {"nothing stale", "", false},
        {"one late answer", "@00112233445566778899AABBCCDDEEFF{\"late\":1}\r\n", false},
        {"bytes of every value", std::string("\x01\x7f\xe9\xff", 4), false},
        {"a chattering terminal", "", true},
    };
    for (const Case& c : cases) {
        usb_test::Reports seen;
        // Each case gets its own connector and reports, so entries from an earlier case cannot be
        // counted here.
        connector = make_connector(seen);
        // Put on the line before the send begins, so the drain finds these bytes and the answer
        // reader does not.
        if (!c.stale.empty()) terminal->send(c.stale);
        std::atomic<bool> stop{false};
        if (c.chatter) {
            terminal->play([&stop](TerminalStandIn& t) { usb_test::chatter_until_request(t, stop, 10s); });
        } else {
            // A quiet terminal only has to take the request in.
            terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
        }
        // Called on this thread, so the whole log of the send is there once it returns.
        connector->send_transaction("sale", 1000);
        stop = true;
        terminal->join();
        connector->release();

        const auto drained = seen.starting_with("log: Drained before the request: ");
        if (c.chatter) {
            // One line with everything the drain read, status line after status line.
            ASSERT_EQ(drained.size(), 1u) << c.what;
            // The status line is 15 characters long, so at least 75 are required. One read alone
            // could bring fewer, and this shows that several reads were joined into one entry.
            EXPECT_GE(drained[0].size(), 5 * status.size()) << c.what;
            EXPECT_EQ(drained[0].find(status), 0u) << c.what;
            // The drain may stop in the middle of a status line, so the expected text is repeated
            // past the needed length and then cut. For 80 characters, six copies make 90, of which
            // the first 80 are compared.
            std::string whole;
            while (whole.size() < drained[0].size()) whole += status;
            EXPECT_EQ(whole.substr(0, drained[0].size()), drained[0]) << c.what;
        } else if (c.stale.empty()) {
            EXPECT_TRUE(drained.empty()) << c.what;
        } else {
            EXPECT_EQ(drained, std::vector<std::string>{c.stale}) << c.what;
        }
        // Logged before the request goes out.
        const auto lines = seen.all();
        // rfind with position 0 can match only at the start of the entry, which makes it a test
        // for the prefix.
        const auto write = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("log: Write data: ", 0) == 0; });
        const auto drain = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("log: Drained before the request: ", 0) == 0;
        });
        EXPECT_NE(write, lines.end()) << c.what;
        // The case with nothing stale logs no drain, so the order is checked only where there is
        // an entry.
        if (drain != lines.end()) {
            EXPECT_LT(drain - lines.begin(), write - lines.begin()) << c.what;
        }
    }
}

// Answers that piled up before the request are no reply of it: the signed
// ones that pass the check go to the late-answer callable, in order, before
// the request is written, each logged as a late reply besides the line
// logging the drain.
TEST_F(UsbConnectorTest, SignedAnswersTheDrainFindsAreHandedOverAsLateOnes) {
    const std::string first = R"({"result":"approved","sale":1})";
    const std::string second = R"({"result":"approved","sale":2})";
    const std::string third = R"({"result":"declined","sale":3})";
    struct Case {
        const char* what;
        std::string stale;
        std::vector<std::string> late;
    };
    const std::vector<Case> cases = {
        {"one answer", qor_test::sign(first, kKey) + "\r\n", {first}},
        {"two answers back to back", qor_test::sign(first, kKey) + qor_test::sign(second, kKey), {first, second}},
        {"answers between status lines and a forged one",
         "TTM:CONNECTED\r\n" + qor_test::sign(first, kKey) + "\r\nOK\r\n" +
             qor_test::sign(R"({"forged":true})", "another key") + "\r\n" + qor_test::sign(second, kKey) + "\n" +
             qor_test::sign(third, kKey),
         {first, second, third}},
        {"status lines only", "TTM:CONNECTED\r\nOK\r\n", {}},
    };
    for (const Case& c : cases) {
        usb_test::Reports seen;
        connector = make_connector(seen);
        terminal->send(c.stale);
        answer_with({"OK"});
        connector->send_transaction("sale", 1500);
        connector->read_response_with_thread();
        terminal->join();

        EXPECT_EQ(seen.starting_with("log: Drained before the request: "), std::vector<std::string>{c.stale}) << c.what;
        std::vector<std::string> expected;
        std::vector<std::string> late_lines;
        for (const std::string& late : c.late) {
            expected.push_back("late: " + late);
            late_lines.push_back("(signature valid), not delivered: " + qor_test::sign(late, kKey));
        }
        expected.push_back("waiting");
        expected.push_back("received: OK");
        EXPECT_EQ(callable_calls(seen), expected) << c.what;
        EXPECT_EQ(seen.starting_with("log: Late reply "), late_lines) << c.what;
    }
}

// Release and Init stop a request by its number: a send still draining ends
// within a read window and writes nothing; another number leaves it be.
TEST_F(UsbConnectorTest, StoppingTheDrainingSendByItsNumberStopsItPromptly) {
    struct Case {
        const char* what;
        std::uint64_t offset;  // added to the number of the send's request
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"its own number", 0, true},
        {"another request's number", 1, false},
    };
    for (const Case& c : cases) {
        usb_test::Reports seen;
        connector = make_connector(seen);
        std::atomic<bool> stop{false};
        terminal->play([&stop](TerminalStandIn& t) { usb_test::chatter_until_request(t, stop, 10s); });
        const std::uint64_t request = connector->open_request();
        usb_test::forget_port_setup(*terminal);  // the previous case set it up
        auto send = std::async(std::launch::async, [this] { connector->send_transaction("sale", 1000); });
        ASSERT_TRUE(usb_test::wait_until_port_is_set_up(*terminal, 5s)) << c.what;  // draining
        ASSERT_TRUE(qor::PosUsbConnector::is_send_in_progress()) << c.what;

        const auto start = Clock::now();
        connector->stop_request(request + c.offset);
        EXPECT_TRUE(qor::PosUsbConnector::wait_for_send_end(5000ms)) << c.what;
        const auto took = Clock::now() - start;
        send.get();
        stop = true;
        terminal->join();
        connector->release();

        if (c.stopped) {
            EXPECT_LT(took, 800ms) << c.what;
            EXPECT_TRUE(terminal->received().empty()) << c.what;
            EXPECT_TRUE(seen.has("log: Send cancelled before the request was written.")) << c.what;
            EXPECT_TRUE(callable_calls(seen).empty()) << c.what;
        } else {
            EXPECT_GT(took, 1000ms) << c.what;  // on to the drain's bound, then written
            EXPECT_EQ(terminal->received(), std::vector<std::string>{qor_test::sign("sale", kKey)}) << c.what;
            EXPECT_EQ(callable_calls(seen), std::vector<std::string>{"waiting"}) << c.what;
        }
        EXPECT_FALSE(qor_pos_usb::usb_job().current_serial_port()) << c.what;
    }
}

TEST_F(UsbConnectorTest, ASendStoppedBeforeItRegistersWritesNothing) {
    terminal->send("stale\r\n");
    terminal->play([](TerminalStandIn& t) { t.receive(1500ms); });
    connector->stop_request(connector->open_request());
    const auto start = Clock::now();
    connector->send_transaction("sale", 1000);
    EXPECT_LT(Clock::now() - start, 1000ms);
    terminal->join();
    EXPECT_TRUE(terminal->received().empty());
    EXPECT_TRUE(reports.has("log: Send cancelled before the request was written."));
    EXPECT_TRUE(callable_calls(reports).empty());
    expect_idle();
}

}  // namespace
