// The reply read: where a reply ends, what the time-out bounds, and how each
// outcome is reported.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "usb/usb_job.h"
#include "usb_connector_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::TerminalStandIn;
using usb_test::UsbConnectorTest;

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

TEST_F(UsbConnectorTest, ReplyOutcomes) {
    const std::string body = R"({"result":"approved","code":"00"})";
    struct Case {
        const char* what;
        std::string reply;
        std::vector<std::string> reported;  // callable calls, in order
    };
    const std::vector<Case> cases = {
        {"signed reply", qor_test::sign(body, kKey) + "\r\n", {"received: " + body}},
        {"status reply", " OK\r\n", {"received: OK"}},
        {"wrong key", qor_test::sign(body, "another key"), {"error: 8 Invalid hash."}},
        {"unsigned body", body, {"error: 8 Invalid hash."}},
        {"neither signed nor a status", "ok", {"error: 8 Invalid hash."}},
    };
    for (const Case& c : cases) {
        usb_test::Reports seen;
        connector = make_connector(seen);
        answer_with({c.reply});
        transact("request", 1500);
        terminal->join();

        std::vector<std::string> reported;
        for (const std::string& e : seen.all())
            if (e.compare(0, 5, "log: ") != 0 && e != "waiting") reported.push_back(e);
        EXPECT_EQ(reported, c.reported) << c.what;
        EXPECT_EQ(seen.starting_with("log: Received data: "), std::vector<std::string>{c.reply}) << c.what;
        expect_idle();
    }
}

TEST_F(UsbConnectorTest, ChunksWithShortGapsArriveAsOneReplyWithALogLinePerRead) {
    const std::string reply = qor_test::sign(R"({"receipt":"line one, line two, line three"})", kKey);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < reply.size(); at += 12) chunks.push_back(reply.substr(at, 12));
    // Gaps well below the 300 ms quiet window; the chunks span several windows.
    answer_with(chunks, 0ms, 80ms);
    transact("request", 1500);

    const auto logged = reports.starting_with("log: Received data: ");
    EXPECT_GE(logged.size(), 2u);
    EXPECT_EQ(joined(logged), reply);
    EXPECT_EQ(reports.starting_with("received: "),
              std::vector<std::string>{R"({"receipt":"line one, line two, line three"})"});
    EXPECT_FALSE(reports.has("timeout"));
}

TEST_F(UsbConnectorTest, AReplyThatBeginsInTimeIsReadToItsEndPastTheTimeOut) {
    const std::string body = R"({"status":"slow but complete"})";
    const std::string reply = qor_test::sign(body, kKey);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < reply.size(); at += 6) chunks.push_back(reply.substr(at, 6));
    // The first bytes come within the first read window, the last ones about
    // a second later, well after the 700 ms time-out.
    ASSERT_GE(chunks.size(), 10u);
    answer_with(chunks, 0ms, 100ms);
    const auto took = transact("request", 700);

    EXPECT_GT(took, 900ms);
    EXPECT_EQ(reports.starting_with("received: "), std::vector<std::string>{body});
    EXPECT_FALSE(reports.has("timeout"));
    EXPECT_FALSE(reports.has("log: Operation timeout!"));
}

TEST_F(UsbConnectorTest, NoReplyReportsTheTimeOutBeforeTheWaitReturns) {
    terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
    const auto took = transact("request", 600);

    // The time-out has been reported by the time the host's wait returns.
    EXPECT_TRUE(reports.has("timeout"));
    EXPECT_TRUE(reports.has("log: Operation timeout!"));
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_TRUE(reports.starting_with("error: ").empty());
    EXPECT_TRUE(reports.starting_with("received: ").empty());
    expect_idle();

    // And the next request goes out at once.
    terminal->join();
    answer_with({"OK"});
    transact("next", 1000);
    EXPECT_FALSE(reports.has("log: Job is already running."));
    EXPECT_TRUE(reports.has("received: OK"));
}

// The timer runs in tenths of its delay (at once below 10 ms, 20 ms for
// 25); the read's own deadline makes every time-out last what was asked.
TEST_F(UsbConnectorTest, ATimeOutTakesEffectNoEarlierThanAsked) {
    for (const int timeout_ms : {1, 5, 9, 25, 199}) {
        usb_test::Reports seen;
        connector = make_connector(seen);
        terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
        connector->send_transaction("request", timeout_ms);
        terminal->join();  // the request is out; no answer comes

        qor_pos_usb::usb_job().reset_stop_flags();
        const auto asked = std::chrono::steady_clock::now();
        auto wait = std::async(std::launch::async, [this] { connector->read_response_with_thread(); });
        // The time-out action sets the flag the moment it times the read out.
        const auto give_up = asked + 3s;
        while (!qor_pos_usb::usb_job().wait_cancelled() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        const auto timed_out_after = std::chrono::steady_clock::now() - asked;
        wait.get();

        EXPECT_GE(timed_out_after, std::chrono::milliseconds(timeout_ms)) << timeout_ms;
        EXPECT_LT(timed_out_after, std::chrono::milliseconds(timeout_ms) + 1000ms) << timeout_ms;
        EXPECT_EQ(seen.starting_with("timeout").size(), 1u) << timeout_ms;
        expect_idle();
    }
}

TEST_F(UsbConnectorTest, AReplyOnTheLineBeforeAShortWaitIsRead) {
    for (const int timeout_ms : {1, 5, 9}) {
        usb_test::Reports seen;
        connector = make_connector(seen);
        answer_with({"OK\r\n"});
        connector->send_transaction("request", timeout_ms);
        terminal->join();  // the answer is on the line before the wait begins
        connector->read_response_with_thread();

        EXPECT_EQ(seen.starting_with("received: "), std::vector<std::string>{"OK"}) << timeout_ms;
        EXPECT_FALSE(seen.has("timeout")) << timeout_ms;
        expect_idle();
    }
}

TEST_F(UsbConnectorTest, ALateReplyIsNotDeliveredAndIsDrainedBeforeTheNextRequest) {
    answer_with({"late OK"}, 900ms);
    transact("request", 300);
    EXPECT_TRUE(reports.has("timeout"));
    terminal->join();  // the late bytes are now waiting on the line

    answer_with({"OK"});
    transact("next", 1000);
    EXPECT_EQ(reports.starting_with("received: "), std::vector<std::string>{"OK"});
    EXPECT_EQ(reports.starting_with("log: Received data: "), std::vector<std::string>{"OK"});
}

TEST_F(UsbConnectorTest, AnUnpluggedAdapterIsAReadFailure) {
    terminal->play([](TerminalStandIn& t) {
        t.receive(5000ms);
        usb_test::wait_until_usb_job_runs(5000ms);  // unplugged while the read runs
        t.unplug();
    });
    const auto took = transact("request", 3000);

    EXPECT_EQ(reports.starting_with("error: "), std::vector<std::string>{"2 Unable to read data."});
    EXPECT_TRUE(reports.has("log: Unable to read data. (Error Code: 2)"));
    EXPECT_FALSE(reports.has("timeout"));
    EXPECT_LT(took, 2500ms);
    expect_idle();
}

TEST_F(UsbConnectorTest, WithoutATimeOutStoredNoReadStarts) {
    // Nothing was sent, so the stored time-out is still 0.
    const auto start = std::chrono::steady_clock::now();
    connector->read_response_with_thread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(reports.all().empty());
}

TEST_F(UsbConnectorTest, AWaitThatFindsNoPortReportsAReadFailure) {
    // The request was written, then the port went away before the wait.
    terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
    connector->send_transaction("request", 1000);
    qor_pos_usb::usb_job().close_serial_port();
    connector->read_response_with_thread();

    EXPECT_EQ(reports.starting_with("error: "), std::vector<std::string>{"2 Unable to read data."});
    EXPECT_FALSE(reports.has("timeout"));
    expect_idle();
}

}  // namespace
