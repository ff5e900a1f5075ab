// The connector's sending half: what goes on the wire, what is logged, and
// the failures found before the reply read.
#include <string>
#include <thread>
#include <vector>

#include "usb_connector_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::TerminalStandIn;
using usb_test::UsbConnectorTest;

// Sends without reading, so the report list ends at the waiting line and the port is still open
// when the test checks it.
TEST_F(UsbConnectorTest, WritesTheSignedFrameAndNothingElseThenLogsTheWait) {
    const std::string request = R"({"amount":"12.50","type":"sale"})";
    terminal->play([](TerminalStandIn& t) { t.receive(5000ms, 400ms); });
    connector->send_transaction(request, 1500);
    terminal->join();

    const std::string frame = qor_test::sign(request, kKey);
    ASSERT_EQ(terminal->received(), std::vector<std::string>{frame});
    EXPECT_EQ(TerminalStandIn::verified_request(frame, kKey), request);
    // The whole list is compared in order, so an extra log line, an early error or "waiting"
    // reported before the frame is logged fails the test.
    EXPECT_EQ(reports.all(), (std::vector<std::string>{
                                 "log: ========================================",
                                 "log: Write data: " + frame,
                                 "waiting",
                                 "log: Waiting data from USB: /dev/ttyUSB0 (timeout: 1500 ms).",
                             }));
    // Written, not yet read: the port stays open for the reply.
    EXPECT_TRUE(qor_pos_usb::usb_job().current_serial_port());
}

// Each case sends one request and compares the last text the terminal took in. The two NUL cases
// show that the frame is cut at the NUL whether or not it is signed.
TEST_F(UsbConnectorTest, FrameOnTheWireFollowsTheChecksumSwitchAndStopsAtANul) {
    struct Case {
        bool signed_frame;
        std::string request;
        std::string on_the_wire;
    };
    // The length is passed because a string built from the literal alone would end at "ab". With 5
    // it holds a, b, NUL, c, d.
    const std::string with_nul("ab\0cd", 5);
    const std::vector<Case> cases = {
        {true, "abc", qor_test::sign("abc", kKey)},
        {false, "abc", "abc"},
        {false, with_nul, "ab"},
        {true, with_nul, qor_test::sign(with_nul, kKey).substr(0, 35)},
    };
    for (const Case& c : cases) {
        connector->set_checksum_enabled(c.signed_frame);
        terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
        connector->send_transaction(c.request, 1000);
        terminal->join();
        // No reply is read here, so nothing else closes the port before the next case sends.
        qor_pos_usb::usb_job().close_serial_port();
        EXPECT_EQ(terminal->received().back(), c.on_the_wire) << "signed: " << c.signed_frame;
    }
}

// Every case must give the same three entries: the separator, the message with its code, and the
// error call. Neither "waiting" nor a written frame may appear.
TEST_F(UsbConnectorTest, FailuresFoundWhileSendingAreReportedAndLeaveNoPort) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas capture nothing and can only arrange the
        // sandbox they are handed.
        void (*arrange)(usb_test::UsbSandbox&);
        std::string request;
        std::string error;
        std::string cause;  // the start of the line logged before the error's, if any
    };
    const Case cases[] = {
        {"empty request", [](usb_test::UsbSandbox&) {}, "", "3 Unable to write data.", ""},
        {"no adapter listed",
         [](usb_test::UsbSandbox& s) {
             // The USB entry exists, but the node is a regular file, so it does not count as an
             // adapter and the send ends with code 9.
             s.add_regular_file("ttyUSB1");
             s.add_usb_device("ttyUSB1", "1a86", "7523");
         },
         "x", "9 No USB device found.", ""},
        {"adapter that cannot be opened",
         [](usb_test::UsbSandbox& s) {
             // The link's target does not exist: the adapter is found, then open() fails with
             // errno 2, which is logged ahead of the connector's own error line.
             s.add_device_link("ttyUSB1", "/dev/unplugged");
             s.add_usb_device("ttyUSB1", "05c6", "9025");
         },
         "x", "1 Unable to open USB serial port.", "log: open(): IO Exception (2): No such file or directory"},
    };
    for (const Case& c : cases) {
        // A fresh /dev for every case; only the case's own ports are listed.
        connector.reset();
        // Destroyed explicitly first: assigning alone would build the new sandbox while the old
        // one still existed.
        sandbox.reset();
        sandbox = std::make_unique<usb_test::UsbSandbox>();
        c.arrange(*sandbox);
        usb_test::Reports seen;
        connector = make_connector(seen);

        connector->send_transaction(c.request, 1000);
        // Splits "9 No USB device found." into code "9" and the text from index 2, which works
        // only for one-digit codes.
        const std::string code = c.error.substr(0, 1);
        const std::string message = c.error.substr(2);
        std::vector<std::string> lines = seen.all();
        if (!c.cause.empty() && lines.size() > 1) {
            // The serial library's text goes on with where it was raised.
            EXPECT_EQ(lines[1].rfind(c.cause, 0), 0u) << lines[1];
            // With the cause line taken out, this case compares against the same three entries as
            // the others.
            lines.erase(lines.begin() + 1);
        }
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "log: ========================================",
                             "log: " + message + " (Error Code: " + code + ")",
                             "error: " + c.error,
                         }))
            << c.what;
        expect_idle();
    }
}

// No answer is scripted, so the first read is still running when both sends arrive. The second
// request is refused with a log line only, while the empty one reports error 3, so emptiness is
// checked ahead of the running job.
TEST_F(UsbConnectorTest, SendWhileAReadRunsIsRefusedButAnEmptyRequestStillFails) {
    std::thread host([&] { transact("first", 1200); });
    ASSERT_TRUE(wait_until_job_runs(3000ms));
    connector->send_transaction("second", 1000);
    connector->send_transaction("", 1000);
    host.join();

    EXPECT_TRUE(reports.has("log: Job is already running."));
    EXPECT_EQ(reports.starting_with("error: "), std::vector<std::string>{"3 Unable to write data."});
    // Only the first request reached the write.
    EXPECT_EQ(reports.starting_with("log: Write data: ").size(), 1u);
}

TEST_F(UsbConnectorTest, InitReplacesOnlyTheCallablesItIsGiven) {
    usb_test::Reports second;
    connector->init(
        nullptr, nullptr, nullptr,
        [&](qor::PosConnectorException e) { second.add("error: " + std::to_string(e.get_error_code())); },
        "/dev/ttyUSB7");
    // The new port name is used (no such port is listed), the new error
    // callable is called, the old waiting callable stays for a later send.
    connector->send_transaction("x", 1000);
    EXPECT_EQ(second.all(), std::vector<std::string>{"error: 9"});
    EXPECT_TRUE(reports.starting_with("error: ").empty());

    answer_with({"OK"});
    // Null callables keep the old ones, but the empty port name does replace "/dev/ttyUSB7": were
    // that name still in force, this send would fail with code 9 again.
    connector->init(nullptr, nullptr, nullptr, nullptr, "");
    transact("y", 1000);
    EXPECT_TRUE(reports.has("waiting"));
    EXPECT_TRUE(reports.has("received: OK"));
}

// No separate read call is made, so the reply can only have been reported from within the send
// itself.
TEST_F(UsbConnectorTest, WithAutomaticReadingTheSendReturnsWithTheReply) {
    connector->set_auto_read_response_after_sending(true);
    answer_with({"OK\r\n"});
    connector->send_transaction("status", 1000);
    EXPECT_TRUE(reports.has("received: OK"));
    expect_idle();
}

}  // namespace
