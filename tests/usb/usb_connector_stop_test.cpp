// Ending a wait from another thread: cancel, release, destruction, and the
// races between them, the reading thread and the timer thread.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "usb_connector_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::TerminalStandIn;
using usb_test::UsbConnectorTest;

using Clock = std::chrono::steady_clock;

std::string joined_lines(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

// Ends a terminal script that reads `stop`, and joins it, on every way out
// of a test, before `stop` goes.
struct EndTerminal {
    std::atomic<bool>& stop;
    TerminalStandIn& terminal;
    ~EndTerminal() {
        stop = true;
        terminal.join();
    }
};

// A host thread that sends and then blocks in the wait.
std::future<void> wait_on_another_thread(qor::PosUsbConnector& connector, int timeout_ms) {
    connector.send_transaction("request", timeout_ms);
    return std::async(std::launch::async, [&connector] { connector.read_response_with_thread(); });
}

TEST_F(UsbConnectorTest, CancelBeforeTheFirstByteEndsTheWaitQuietly) {
    terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
    auto wait = wait_on_another_thread(*connector, 10000);
    ASSERT_TRUE(wait_until_job_runs(3000ms));

    const auto start = Clock::now();
    connector->cancel_waiting_pos_terminal();
    wait.get();
    EXPECT_LT(Clock::now() - start, 2000ms);

    const auto lines = reports.all();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "log: ========================================");
    EXPECT_EQ(lines.back(), "log: Cancel waiting POS terminal...");
    EXPECT_TRUE(reports.starting_with("error: ").empty());
    EXPECT_FALSE(reports.has("timeout"));
    expect_idle();
}

TEST_F(UsbConnectorTest, CancelAfterTheFirstBytesDeliversWhatHasCome) {
    const std::string body = R"({"result":"approved"})";
    terminal->play([body](TerminalStandIn& t) {
        t.receive(5000ms);
        t.send(qor_test::sign(body, kKey));
        // Line ends keep coming, less than a window apart (the pauses are the
        // chattering terminal): without the cancel the reply would not end
        // for two seconds.
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(100ms);
            t.send("\r\n");
        }
    });
    auto wait = wait_on_another_thread(*connector, 5000);
    ASSERT_TRUE(reports.wait_for("log: Received data: ", 3000ms));
    const auto start = Clock::now();
    connector->cancel_waiting_pos_terminal();
    wait.get();
    EXPECT_LT(Clock::now() - start, 1500ms);

    EXPECT_EQ(reports.starting_with("received: "), std::vector<std::string>{body});
    expect_idle();
}

TEST_F(UsbConnectorTest, ACancelAfterTheFirstBytesLetsTheReplyEndAsItWouldHave) {
    const std::string body = R"({"result":"approved","receipt":"a reply that takes the better part of a second"})";
    const std::string reply = qor_test::sign(body, kKey);
    std::vector<std::string> chunks;
    const std::size_t sixth = (reply.size() + 5) / 6;
    for (std::size_t at = 0; at < reply.size(); at += sixth) chunks.push_back(reply.substr(at, sixth));
    ASSERT_EQ(chunks.size(), 6u);
    // 150 ms apart: one reply, whose last chunk comes about 750 ms after its
    // first, two read windows after the first "Received data: " line.
    answer_with(chunks, 0ms, 150ms);
    auto wait = wait_on_another_thread(*connector, 5000);
    ASSERT_TRUE(reports.wait_for("log: Received data: ", 3000ms));
    // Inside the second read window: the chunks of the third are still to
    // come. Nothing marks a window's start; this pause places the cancel in
    // the window the case is about (a cancel before the second read begins
    // would make that read the last).
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    connector->cancel_waiting_pos_terminal();
    wait.get();
    EXPECT_LT(Clock::now() - start, 1500ms);

    EXPECT_EQ(reports.starting_with("received: "), std::vector<std::string>{body});
    EXPECT_TRUE(reports.starting_with("error: ").empty());
    EXPECT_EQ(joined_lines(reports.starting_with("log: Received data: ")), reply);
    expect_idle();
}

// A cancel that falls between the parts of a reply lets the reply arrive
// whole and delivers it, also when its rest takes well over a second; the
// cancel is done within 2 s.
TEST_F(UsbConnectorTest, ACancelBetweenThePartsOfAReplyLetsItArriveWhole) {
    const std::string body = R"({"result":"approved","receipt":"a first part, the cancel, then the rest"})";
    const std::string reply = qor_test::sign(body, kKey) + "\r\n";
    const std::string first = reply.substr(0, 30);
    struct Case {
        const char* what;
        std::size_t parts;  // the rest after the cancel, in this many parts
        std::chrono::milliseconds gap;
    };
    const std::vector<Case> cases = {
        {"the rest at once", 1, 0ms},
        {"the rest in seven parts over 1.2 s", 7, 200ms},
    };
    for (const Case& c : cases) {
        usb_test::Reports seen;
        connector = make_connector(seen);
        std::vector<std::string> rest;
        const std::size_t part = (reply.size() - first.size() + c.parts - 1) / c.parts;
        for (std::size_t at = first.size(); at < reply.size(); at += part) rest.push_back(reply.substr(at, part));
        ASSERT_EQ(rest.size(), c.parts) << c.what;
        std::promise<void> cancelled;
        terminal->play([&first, &rest, &c, go = cancelled.get_future().share()](TerminalStandIn& t) {
            if (t.receive(5000ms).empty()) return;
            t.send(first);
            if (go.wait_for(5s) != std::future_status::ready) return;
            t.send_in_chunks(rest, c.gap);
        });
        auto wait = wait_on_another_thread(*connector, 5000);
        const bool begun = seen.wait_for("log: Received data: ", 3000ms);
        const auto start = Clock::now();
        connector->cancel_waiting_pos_terminal();
        cancelled.set_value();
        wait.get();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        terminal->join();
        ASSERT_TRUE(begun) << c.what;

        RecordProperty(c.what, std::to_string(took.count()) + " ms");
        EXPECT_LT(took, 2000ms) << c.what;
        EXPECT_EQ(seen.starting_with("received: "), std::vector<std::string>{body}) << c.what;
        EXPECT_TRUE(seen.starting_with("error: ").empty()) << c.what;
        EXPECT_FALSE(seen.has("log: Reply cut by a cancel.")) << c.what;
        EXPECT_EQ(joined_lines(seen.starting_with("log: Received data: ")), reply) << c.what;
        expect_idle();
    }
}

// A reply that is still coming when the cancel's bound has passed is cut:
// logged, and neither delivered nor reported as an error, since the terminal
// may well have acted on the request.
TEST_F(UsbConnectorTest, AReplyStillComingAtTheCancelsBoundIsCutAndReportedAsNeither) {
    const std::string reply =
        qor_test::sign(R"({"result":"approved","receipt":")" + std::string(200, 'x') + "\"}", kKey);
    std::atomic<bool> stop{false};
    terminal->play([&stop, reply](TerminalStandIn& t) {
        t.receive(5000ms);
        t.send(reply.substr(0, 40));
        // A byte every 100 ms: the reply would take 20 s more to arrive.
        for (std::size_t at = 40; at < reply.size() && !stop; ++at) {
            std::this_thread::sleep_for(100ms);
            t.send(reply.substr(at, 1));
        }
    });
    const EndTerminal end_terminal{stop, *terminal};
    auto wait = wait_on_another_thread(*connector, 5000);
    ASSERT_TRUE(reports.wait_for("log: Received data: ", 3000ms));
    const auto start = Clock::now();
    connector->cancel_waiting_pos_terminal();
    ASSERT_EQ(wait.wait_for(5000ms), std::future_status::ready);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    wait.get();

    RecordProperty("cancel of a reply still coming", std::to_string(took.count()) + " ms");
    EXPECT_LT(took, 2000ms);
    EXPECT_TRUE(reports.has("log: Reply cut by a cancel."));
    EXPECT_TRUE(reports.starting_with("received: ").empty());
    EXPECT_TRUE(reports.starting_with("error: ").empty());
    EXPECT_FALSE(reports.has("timeout"));
    expect_idle();
}

TEST_F(UsbConnectorTest, AReleaseAfterTheFirstBytesStopsAtTheEndOfTheReadInProgress) {
    std::atomic<bool> stop{false};
    terminal->play([&stop](TerminalStandIn& t) {
        t.receive(5000ms);
        // Every read window gets bytes: only a stop ends this reply.
        for (int i = 0; i < 100 && !stop; ++i) {
            t.send("TTM:BUSY\r\n");
            std::this_thread::sleep_for(50ms);
        }
    });
    // The terminal reads `stop`: it is ended and joined on every way out of
    // this test, before `stop` goes.
    const EndTerminal end_terminal{stop, *terminal};
    auto wait = wait_on_another_thread(*connector, 5000);
    const std::string received = "log: Received data: ";
    ASSERT_TRUE(reports.wait_for_count(received, 2, 5000ms));
    // The third read has just begun: a release ends the read when it ends
    // (where a cancel would read one window more).
    const std::size_t before = reports.count_starting_with(received);
    const auto start = Clock::now();
    connector->release();
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_LE(reports.count_starting_with(received), before + 1);
    EXPECT_EQ(wait.wait_for(2000ms), std::future_status::ready);
    stop = true;
    terminal->join();
    wait.get();
    expect_idle();
}

class UsbConnectorEnd : public UsbConnectorTest, public testing::WithParamInterface<bool> {};

TEST_P(UsbConnectorEnd, ReleaseOrDestructionStopsARunningReadBeforeClosing) {
    const bool destroy = GetParam();
    terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
    auto wait = wait_on_another_thread(*connector, 10000);
    ASSERT_TRUE(wait_until_job_runs(3000ms));

    const auto start = Clock::now();
    if (destroy) {
        connector.reset();
    } else {
        connector->release();
    }
    // By the time release (or the destructor) returns, the read has ended.
    EXPECT_FALSE(qor::PosUsbConnector::is_job_still_running());
    EXPECT_EQ(wait.wait_for(2000ms), std::future_status::ready);
    wait.get();
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_FALSE(reports.has("timeout"));
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(ReleaseAndDestructor, UsbConnectorEnd, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("destructor") : std::string("release");
                         });

TEST_F(UsbConnectorTest, ReleaseEmptiesTheCallablesAndDetachesTheLog) {
    connector->release();
    connector->send_transaction("", 1000);  // a failure, now reported to nobody
    EXPECT_TRUE(reports.all().empty());
}

TEST_F(UsbConnectorTest, ASecondWaitReturnsAtOnceWhileTheFirstRuns) {
    terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
    auto first = wait_on_another_thread(*connector, 1500);
    ASSERT_TRUE(wait_until_job_runs(3000ms));

    const auto start = Clock::now();
    connector->read_response_with_thread();
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_TRUE(qor::PosUsbConnector::is_job_still_running());

    first.get();
    EXPECT_EQ(reports.starting_with("timeout").size(), 1u);
    expect_idle();
}

TEST_F(UsbConnectorTest, InitDuringAReadIsSafeAndTheNewCallablesGetTheReply) {
    usb_test::Reports second;
    answer_with({"OK"}, 500ms);
    auto wait = wait_on_another_thread(*connector, 3000);
    ASSERT_TRUE(wait_until_job_runs(3000ms));
    // Init after init for the whole read, up to the reply's delivery.
    int inits = 0;
    do {
        connector->init([&] { second.add("waiting"); }, [&](std::string r) { second.add("received: " + r); },
                        [&] { second.add("timeout"); }, [&](qor::PosConnectorException) { second.add("error"); }, "");
        ++inits;
    } while (wait.wait_for(0ms) != std::future_status::ready);
    EXPECT_GE(inits, 1);
    wait.get();
    EXPECT_EQ(second.all(), std::vector<std::string>{"received: OK"});
    EXPECT_TRUE(reports.starting_with("received: ").empty());
}

TEST_F(UsbConnectorTest, WaitForJobEndWakesWhenTheJobEndsAndIsBoundedOtherwise) {
    const auto idle_start = Clock::now();
    qor::PosUsbConnector::wait_for_job_end(5000ms);  // no job: at once
    EXPECT_LT(Clock::now() - idle_start, 500ms);

    terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
    auto wait = wait_on_another_thread(*connector, 800);
    ASSERT_TRUE(wait_until_job_runs(3000ms));

    const auto bounded_start = Clock::now();
    qor::PosUsbConnector::wait_for_job_end(100ms);
    EXPECT_LT(Clock::now() - bounded_start, 600ms);
    EXPECT_TRUE(qor::PosUsbConnector::is_job_still_running());

    const auto woken_start = Clock::now();
    qor::PosUsbConnector::wait_for_job_end(10000ms);
    EXPECT_FALSE(qor::PosUsbConnector::is_job_still_running());
    EXPECT_LT(Clock::now() - woken_start, 5000ms);
    wait.get();
}

// The timer fires, the reading thread disposes of it, a cancel and a release
// race for it too: every round ends with one read finished, at most one
// time-out reported, and nothing left behind.
TEST_F(UsbConnectorTest, TimeOutCancelAndReleaseRacingForTheTimer) {
    const int timeout_ms = 200;
    for (int offset_ms : {-20, 0, 10, 30}) {
        usb_test::Reports seen;
        connector = make_connector(seen);
        terminal->play([](TerminalStandIn& t) { t.receive(5000ms); });
        auto wait = wait_on_another_thread(*connector, timeout_ms);
        ASSERT_TRUE(wait_until_job_runs(3000ms));

        // The moment of the race, around the time-out, is the scenario.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms + offset_ms));
        std::thread canceller([&] { connector->cancel_waiting_pos_terminal(); });
        connector->release();
        canceller.join();
        wait.get();
        terminal->join();

        EXPECT_LE(seen.starting_with("timeout").size(), 1u) << offset_ms;
        EXPECT_TRUE(seen.starting_with("error").empty()) << offset_ms;
        expect_idle();
    }
}

}  // namespace
