// Whole transactions through the C interface against the terminal stand-in:
// what the host gets back, what the terminal sees, what the log file says.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "usb_exports_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::TerminalStandIn;
using usb_test::UsbExportsTest;
using usb_test::wide;

TEST_F(UsbExportsTest, AWholeTransaction) {
    const std::string request = R"({"amount":"9.99","currency":"EUR","type":"sale"})";
    const std::string body = R"({"result":"approved","auth":"A1B2C3"})";
    std::optional<std::string> request_seen;
    terminal->play([&request_seen, body](TerminalStandIn& t) {
        request_seen = TerminalStandIn::verified_request(t.receive(5000ms, 400ms), kKey);
        t.send(qor_test::sign(body, kKey));
    });
    EXPECT_EQ(transact(request, 1500), wide(body));
    terminal->join();

    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(request_seen, request);
    // Exactly the signed frame reached the terminal: nothing appended.
    const std::string frame = qor_test::sign(request, kKey);
    EXPECT_EQ(terminal->received(), std::vector<std::string>{frame});
    // The whole log is compared, so one extra, missing or reordered line fails the test. A clean
    // exchange therefore has no drain or time-out line.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "========================================",
                               "Write data: " + frame,
                               "Waiting data from USB: /dev/ttyUSB0 (timeout: 1500 ms).",
                               "Received data: " + qor_test::sign(body, kKey),
                           }));
}

TEST_F(UsbExportsTest, StaleBytesBeforeTheRequestAreDrainedNotDelivered) {
    // Sent from the test itself before the script and the request start, so these bytes are
    // already on the line when the send drains it.
    terminal->send("TTM:DISCONNECT\r\nstale bytes of an earlier reply");
    terminal->play([](TerminalStandIn& t) {
        t.receive(5000ms);
        t.send("OK");
    });
    EXPECT_EQ(transact("status", 1500), L"OK");
    terminal->join();
    EXPECT_EQ(log_lines_starting_with("Received data: "), std::vector<std::string>{"OK"});
}

TEST_F(UsbExportsTest, WhatTheDrainTookIsLoggedOnceBeforeTheRequestOnlyWhenThereWasAny) {
    const std::string late = qor_test::sign(R"({"result":"approved","late":true})", kKey);
    // Signed with the key in use, this old reply would pass the hash check. Only the drain keeps
    // it from being taken as the answer to "status".
    terminal->send(late);
    answer_with({"OK"});
    EXPECT_EQ(transact("status", 1500), L"OK");
    terminal->join();
    answer_with({"OK"});
    EXPECT_EQ(transact("status", 1500), L"OK");  // nothing stale this time
    terminal->join();

    const auto lines = log_lines();
    // A single entry after two transactions covers both halves: the first drain logged what it
    // took, and the second, which found nothing, logged no line at all.
    EXPECT_EQ(usb_test::lines_starting_with(lines, "Drained before the request: "), std::vector<std::string>{late});
    const auto drained = std::find(lines.begin(), lines.end(), "Drained before the request: " + late);
    ASSERT_NE(drained, lines.end());
    // The signed answer it held is logged as a late one; then the request goes out.
    ASSERT_GE(lines.end() - drained, 3);
    EXPECT_EQ(drained[1], "Late reply (signature valid), not delivered: " + late);
    // rfind with position 0 looks only at the start of the string, so the result is 0 exactly when
    // the line begins with the prefix.
    EXPECT_EQ(drained[2].rfind("Write data: ", 0), 0u);
}

TEST_F(UsbExportsTest, AReplyInChunksWithShortGapsArrivesWhole) {
    const std::string body = R"({"receipt":"MERCHANT COPY * CARD ****1234 * AMOUNT 9.99 * APPROVED"})";
    const std::string reply = qor_test::sign(body, kKey);
    std::vector<std::string> chunks;
    // substr shortens the last piece by itself: a 70-byte reply would give pieces at 0, 16, 32, 48
    // and 64, the last of 6 bytes.
    for (std::size_t at = 0; at < reply.size(); at += 16) chunks.push_back(reply.substr(at, 16));
    answer_with(chunks, 0ms, 80ms);
    EXPECT_EQ(transact("print", 1500), wide(body));

    std::string logged_bytes;
    const auto received = log_lines_starting_with("Received data: ");
    for (const std::string& chunk : received) logged_bytes += chunk;
    // One read may pick up several chunks, so the number of log lines is not fixed. At least two
    // shows the reply really came in parts; the joined text shows that no byte was lost, repeated
    // or swapped.
    EXPECT_GE(received.size(), 2u);
    EXPECT_EQ(logged_bytes, reply);
}

TEST_F(UsbExportsTest, AReplyThatStartsBeforeAndEndsAfterTheTimeOutIsDelivered) {
    const std::string body = R"({"result":"approved","note":"the terminal took its time"})";
    const std::string reply = qor_test::sign(body, kKey);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < reply.size(); at += 8) chunks.push_back(reply.substr(at, 8));
    // Ten pieces have nine gaps of 100 ms, so the last one leaves about 900 ms after the first,
    // past the 700 ms time-out. A shorter reply could end in time and the test would no longer
    // show anything.
    ASSERT_GE(chunks.size(), 10u);
    answer_with(chunks, 0ms, 100ms);  // first bytes at once, the last after about a second
    EXPECT_EQ(transact("sale", 700), wide(body));
    EXPECT_FALSE(logged("Operation timeout!"));
}

// CPU time the whole process has used so far.
std::chrono::nanoseconds process_cpu_time() {
    // This clock adds up the CPU time of all threads in the process, so a reading thread that
    // spins is counted even while the calling thread sleeps.
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST_F(UsbExportsTest, NoReplyGivesTheEmptyTextWithoutAnErrorAndTheNextSendGoesOut) {
    terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
    const auto start = std::chrono::steady_clock::now();
    const auto cpu_start = process_cpu_time();
    EXPECT_EQ(transact("sale", 1200), L"");
    const auto cpu_used = process_cpu_time() - cpu_start;
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 50 ms of slack under the 1200 ms time-out; a wait that gave up early
    // would fail here.
    EXPECT_GE(took, 1150ms);
    // Waiting blocks; it does not spin (a spinning thread would use about
    // as much CPU time as the wait lasted).
    EXPECT_LT(cpu_used, took / 4) << "CPU time used while waiting for a reply";
    // A time-out is not reported as an error: code and message stay empty, and the log line
    // checked below is what tells it apart.
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(error_message(), L"");
    EXPECT_TRUE(logged("Operation timeout!"));
    terminal->join();

    // Accepted at once: the busy flag was cleared before the wait returned.
    answer_with({"OK"});
    EXPECT_EQ(transact("retry", 1000), L"OK");
    EXPECT_FALSE(logged("Job is already running."));
    EXPECT_EQ(terminal->received().size(), 2u);
}

TEST_F(UsbExportsTest, FailuresArriveAsTheConnectorsCodeAndMessage) {
    struct Case {
        const char* what;
        std::function<void(TerminalStandIn&)> terminal_script;
        int code;
        std::wstring message;
    };
    const std::vector<Case> cases = {
        {"wrong hash",
         [](TerminalStandIn& t) {
             t.receive(5000ms);
             // The frame is well formed and differs from a good reply only in its key, so the hash
             // comparison is what must refuse it.
             t.send(qor_test::sign(R"({"result":"approved"})", "not the key"));
         },
         8, L"Invalid hash."},
        {"adapter unplugged during the wait",
         [](TerminalStandIn& t) {
             t.receive(5000ms);
             // The request can arrive before the reading job has started. Unplugging at that
             // moment could fail in another step than the read whose code 2 is expected.
             usb_test::wait_until_usb_job_runs(5000ms);  // unplugged while the read runs
             t.unplug();
         },
         2, L"Unable to read data."},
    };
    for (const Case& c : cases) {
        terminal = std::make_unique<TerminalStandIn>();
        unlink("/dev/ttyUSB0");
        sandbox->add_device_link("ttyUSB0", terminal->slave_path());
        terminal->play(c.terminal_script);
        EXPECT_EQ(transact("sale", 2000), L"") << c.what;
        EXPECT_EQ(QOR_GetErrorCode(), c.code) << c.what;
        EXPECT_EQ(error_message(), c.message) << c.what;
        terminal->join();
    }
}

TEST_F(UsbExportsTest, FailuresFoundWhileSendingAreRecordedBeforeTheSendReturns) {
    struct Case {
        const char* what;
        void (*arrange)(usb_test::UsbSandbox&);
        int code;
        std::wstring message;
    };
    const Case cases[] = {
        {"no adapter", [](usb_test::UsbSandbox&) {}, 9, L"No USB device found."},
        {"adapter that cannot be opened",
         [](usb_test::UsbSandbox& s) {
             // A regular file listed as a USB adapter is found by the search but cannot be set up
             // as a serial port, which separates code 1 from code 9.
             s.add_regular_file("ttyUSB1");
             s.add_usb_device("ttyUSB1", "067b", "23a3");
         },
         1, L"Unable to open USB serial port."},
    };
    for (const Case& c : cases) {
        terminal.reset();
        // Reset first, so that the old sandbox is gone before the next is built; a plain
        // assignment would construct the new one while the old still existed.
        sandbox.reset();
        sandbox = std::make_unique<usb_test::UsbSandbox>();
        c.arrange(*sandbox);

        // The send returns 0 even though it failed: the failure shows only in the error code and
        // message, which a host must read as well.
        EXPECT_EQ(QOR_SendDataByUsb(L"sale", 1000), 0) << c.what;
        EXPECT_EQ(QOR_GetErrorCode(), c.code) << c.what;
        EXPECT_EQ(error_message(), c.message) << c.what;
        // The busy flag is already clear: the wait returns the empty text at once.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(std::wstring(QOR_WaitForResponse()), L"") << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << c.what;
        // The wait that found nothing in flight must leave the send's error in place, so a host
        // that asks only after waiting still sees it.
        EXPECT_EQ(QOR_GetErrorCode(), c.code) << c.what;
    }
}

}  // namespace
