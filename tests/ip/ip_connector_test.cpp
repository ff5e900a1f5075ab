// The IP connector driven directly over real loopback sockets: what only the
// connector's own callables and log show (threads, read sizes, the order of
// a time-out, partial replies, concurrent calls).

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "eventually.h"
#include "ip_connector_fixture.h"

namespace ip_test {
namespace {

constexpr std::uint16_t REQUEST_PORT = 9002;
constexpr std::uint16_t REPLY_PORT = 9005;

// The wait has started (its timer or thread exists). Polled, since the
// module offers no event for a job's start; `eager` polls without sleeping,
// to act in the moment right after the wait's thread was started.
bool wait_until_job_runs(std::chrono::milliseconds bound, bool eager = false) {
    if (!eager) return qor_test::eventually([] { return qor::PosIpAddressConnector::is_job_still_running(); }, bound);
    const auto deadline = Clock::now() + bound;
    while (!qor::PosIpAddressConnector::is_job_still_running()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The simulator records every request and never answers: the test plays the
// reply side itself.
SimulatorThread silent_terminal() { return SimulatorThread(simulator_options("127.0.0.1", KEY, qor_sim::Mode::never)); }

TEST_F(IpConnectorTest, TimeOutIsReportedOnTheTimerThreadBeforeTheWaitReturns) {
    SimulatorThread terminal(simulator_options("127.0.0.1", KEY, qor_sim::Mode::never));
    make_connector("127.0.0.1");
    // A slow time-out callable: the wait must still return only after it.
    connector->init({}, {},
                    [this] {
                        std::this_thread::sleep_for(300ms);  // the slow callable of the case
                        std::lock_guard<std::mutex> lock(outcomes.mutex);
                        ++outcomes.timeouts;
                        outcomes.reporting_threads.push_back(std::this_thread::get_id());
                    },
                    {});
    connector->send_transaction("{\"n\":1}", 400);
    ASSERT_EQ(outcomes.waiting, 1);

    const auto started = Clock::now();
    connector->read_response_with_thread();
    const auto elapsed = Clock::now() - started;

    // Reported before the wait returned, exactly once, and nothing else.
    EXPECT_EQ(outcomes.timeout_count(), 1);
    EXPECT_TRUE(outcomes.received_texts().empty());
    EXPECT_TRUE(outcomes.error_list().empty());
    EXPECT_GE(ms(elapsed), 350);
    EXPECT_LT(ms(elapsed), 3000);
    EXPECT_EQ(log.all().back(), "Operation timeout!");
    ASSERT_EQ(outcomes.reporting_threads.size(), 1u);
    EXPECT_NE(outcomes.reporting_threads[0], std::this_thread::get_id());
    EXPECT_FALSE(qor::PosIpAddressConnector::is_job_still_running());

    // The next send goes out at once.
    connector->send_transaction("{\"n\":2}", 400);
    EXPECT_FALSE(log.has("Job is already running."));
    EXPECT_TRUE(terminal.simulator().wait_for_finished(2, 5s));
}

TEST_F(IpConnectorTest, ReplyLongerThanTheBufferArrivesInReadsOfAtMost3072Bytes) {
    auto options = simulator_options("127.0.0.1", KEY, qor_sim::Mode::chunked);
    options.long_reply_size = 9000;
    options.chunk_size = 9000;  // one write: the library's reads split it
    SimulatorThread terminal(options);
    make_connector("127.0.0.1");
    connector->send_transaction("{\"n\":1}", 3000);
    connector->read_response_with_thread();

    ASSERT_TRUE(terminal.simulator().wait_for_finished(1, 5s));
    const std::string sent = terminal.simulator().exchanges().at(0).reply;
    std::string joined;
    std::size_t reads = 0;
    for (const auto& line : log.all()) {
        const std::string prefix = "Received data: ";
        if (line.rfind(prefix, 0) != 0) continue;
        ++reads;
        EXPECT_LE(line.size() - prefix.size(), 3072u);
        joined += line.substr(prefix.size());
    }
    EXPECT_GE(reads, 3u);
    EXPECT_EQ(joined, sent);
    const auto received = outcomes.received_texts();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], sent.substr(33));  // the body: without "@" and the hash
    EXPECT_GT(received[0].size(), 3072u);
    EXPECT_NE(outcomes.reporting_threads.at(0), std::this_thread::get_id());
}

TEST_F(IpConnectorTest, FrameIsSignedUnlessTheChecksumIsSwitchedOff) {
    SimulatorThread terminal(simulator_options("127.0.0.1", KEY, qor_sim::Mode::never));
    make_connector("127.0.0.1");
    const std::string request = "{\"amount\":1250}";
    const struct {
        bool checksum;
        std::string frame;
    } cases[] = {{true, sign(request, KEY)}, {false, request}};
    std::size_t sent = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.checksum ? "signed" : "unsigned");
        connector->set_checksum_enabled(entry.checksum);
        connector->send_transaction(request, 1000);
        ASSERT_TRUE(terminal.simulator().wait_for_finished(++sent, 5s));
        EXPECT_EQ(terminal.frames().back(), entry.frame);
        EXPECT_EQ(qor_pos_ip::IpJobProbe::client_fd(), -1);
    }
    EXPECT_TRUE(outcomes.nothing_reported());
}

// The connection stays open and silent after the cancel: what came passes
// the check (a status reply), so the reply ends at once and is reported.
TEST_F(IpConnectorTest, CancelAfterPartOfAReplyReportsWhatHasArrived) {
    auto terminal = silent_terminal();
    make_connector("127.0.0.1");
    connector->send_transaction("{\"n\":1}", 5000);
    std::thread waiter = wait_in_background();
    const int reply = connect_from("127.0.0.1", "127.0.0.1", REPLY_PORT, 5s);
    ASSERT_GE(reply, 0);
    ASSERT_TRUE(send_text(reply, "OK"));  // and the connection stays open
    ASSERT_TRUE(log.wait_for("Received data: OK", 5s));

    connector->cancel_waiting_pos_terminal();
    waiter.join();
    close(reply);
    EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{"OK"});
    EXPECT_EQ(outcomes.timeout_count(), 0);
    EXPECT_TRUE(outcomes.error_list().empty());
}

// A terminal that keeps its connection open after the reply: once it has
// been silent for the quiet limit (here the 400 ms time-out), what came is
// verified as if the connection had closed. No time-out follows data.
TEST_F(IpConnectorTest, ConnectionKeptOpenAfterDataIsVerifiedAtTheQuietLimit) {
    const struct {
        const char* name;
        std::string sent;
        std::vector<std::string> received;
        std::vector<std::pair<int, std::string>> errors;
        bool cut;  // a reply that never passes its check ends only at the time cap
    } cases[] = {
        {"good reply", sign("{\"status\":\"APPROVED\"}", KEY), {"{\"status\":\"APPROVED\"}"}, {}, false},
        {"bad reply", sign("{\"status\":\"APPROVED\"}", "other key"), {}, {{8, "Invalid hash."}}, true},
    };
    // The cap shortened from 30 s, so the bad reply is cut in moments.
    const ReplyTimeCap cap(2000ms);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto terminal = silent_terminal();
        make_connector("127.0.0.1");
        connector->send_transaction("{\"n\":1}", 400);
        std::thread waiter = wait_in_background();
        const int reply = connect_from("127.0.0.1", "127.0.0.1", REPLY_PORT, 5s);
        ASSERT_GE(reply, 0);
        ASSERT_TRUE(send_text(reply, entry.sent));
        const auto first_data = Clock::now();
        ASSERT_TRUE(log.wait_for("Received data: ", 5s));
        waiter.join();

        EXPECT_GE(ms(Clock::now() - first_data), 350);  // the quiet limit counts from the last data
        EXPECT_EQ(outcomes.timeout_count(), 0);
        EXPECT_EQ(outcomes.received_texts(), entry.received);
        EXPECT_EQ(outcomes.error_list(), entry.errors);
        EXPECT_FALSE(log.has("Operation timeout!"));
        EXPECT_EQ(log.has("Reply cut after 2000 ms."), entry.cut);
        EXPECT_TRUE(wait_for_peer_close(reply, 2s));
        close(reply);
        connector.reset();
        outcomes.received.clear();
        outcomes.errors.clear();
    }
}

TEST_F(IpConnectorTest, ChunkHoldingANulByteIsCutBeforeIt) {
    auto terminal = silent_terminal();
    make_connector("127.0.0.1");
    connector->send_transaction("{\"n\":1}", 3000);
    std::thread waiter = wait_in_background();
    const int reply = connect_from("127.0.0.1", "127.0.0.1", REPLY_PORT, 5s);
    ASSERT_GE(reply, 0);
    ASSERT_TRUE(send_text(reply, std::string("OK\0dropped", 10)));
    close(reply);
    waiter.join();
    EXPECT_TRUE(log.has("Received data: OK"));
    EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{"OK"});
}

TEST_F(IpConnectorTest, WaitWithoutASuccessfulSendReturnsAtOnceReportingNothing) {
    make_connector("127.0.0.1");
    connector->read_response_with_thread();  // nothing sent yet
    // Nothing listens on port 9002: the send fails, so no wait follows it.
    connector->send_transaction("{\"n\":1}", 5000);
    ASSERT_EQ(outcomes.error_list().size(), 1u);
    const auto started = Clock::now();
    connector->read_response_with_thread();
    EXPECT_LT(ms(Clock::now() - started), 1500);
    EXPECT_EQ(outcomes.error_list().size(), 1u);
    EXPECT_EQ(outcomes.timeout_count(), 0);
    EXPECT_EQ(outcomes.waiting, 0);
}

TEST_F(IpConnectorTest, SecondWaitAndSecondSendDuringAWaitLeaveItAlone) {
    auto terminal = silent_terminal();
    make_connector("127.0.0.1");
    connector->send_transaction("{\"n\":1}", 10000);
    std::thread waiter = wait_in_background();
    ASSERT_TRUE(wait_until_job_runs(5s));

    const auto started = Clock::now();
    connector->read_response_with_thread();
    EXPECT_LT(ms(Clock::now() - started), 1500);

    const std::size_t lines_before = log.all().size();
    connector->send_transaction("{\"n\":2}", 10000);
    const auto lines = log.all();
    ASSERT_EQ(lines.size(), lines_before + 2);
    EXPECT_EQ(lines[lines_before], qor::LOG_DIVIDER);
    EXPECT_EQ(lines[lines_before + 1], "Job is already running.");
    // The terminal double reads the first frame on its own thread.
    EXPECT_TRUE(qor_test::eventually([&] { return terminal.frames().size() == 1u; }, 5s));
    EXPECT_EQ(terminal.frames().size(), 1u);

    // The first wait still runs and still delivers.
    ASSERT_TRUE(reply_as_terminal("TTM:CONNECTED\r\n"));
    waiter.join();
    EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{"TTM:CONNECTED"});
    EXPECT_EQ(outcomes.waiting, 1);
}

TEST_F(IpConnectorTest, ReleaseFromInsideTheReplyCallableDoesNotWaitForItself) {
    SimulatorThread terminal(simulator_options("127.0.0.1", KEY, qor_sim::Mode::ok));
    connector = std::make_unique<qor::PosIpAddressConnector>("127.0.0.1", KEY);
    std::atomic<int> replies{0};
    connector->init([] {},
                    [&](std::string) {
                        ++replies;
                        connector->release();
                    },
                    {}, {});
    connector->send_transaction("{\"n\":1}", 3000);
    connector->read_response_with_thread();
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(qor::PosIpAddressConnector::is_job_still_running());
}

// Cancel and release count from the moment the wait call has begun, even
// when they come before its thread has set up the wait.
TEST_F(IpConnectorTest, CancelOrReleaseAsSoonAsTheWaitStartsEndsIt) {
    auto terminal = silent_terminal();
    for (const bool release : {false, true}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(release ? "release" : "cancel") + " round " + std::to_string(round));
            make_connector("127.0.0.1");
            connector->send_transaction("{\"n\":1}", 10000);
            std::atomic<bool> returned{false};
            std::thread waiter([&] {
                connector->read_response_with_thread();
                returned = true;
            });
            ASSERT_TRUE(wait_until_job_runs(5s, true));

            const auto started = Clock::now();
            if (release) {
                connector->release();
            } else {
                connector->cancel_waiting_pos_terminal();
                qor::PosIpAddressConnector::wait_for_job_end(5s);
            }
            EXPECT_LT(ms(Clock::now() - started), 2000);
            EXPECT_FALSE(qor::PosIpAddressConnector::is_job_still_running());
            waiter.join();
            EXPECT_TRUE(returned);
            EXPECT_TRUE(outcomes.nothing_reported());
            connector.reset();
        }
    }
}

// The terminal answers the moment it has the request, before the host has
// begun to wait: the connection waits in the listener's queue for the wait.
TEST_F(IpConnectorTest, ReplyThatComesBeforeTheWaitIsTakenFromTheQueue) {
    auto terminal = silent_terminal();
    make_connector("127.0.0.1");
    connector->send_transaction("{\"n\":1}", 3000);
    ASSERT_EQ(outcomes.waiting, 1);
    const int reply = connect_from("127.0.0.1", "127.0.0.1", REPLY_PORT, 0ms);  // one attempt
    ASSERT_GE(reply, 0) << "nobody listened for the reply after the send";
    ASSERT_TRUE(send_text(reply, "OK"));
    close(reply);
    // The connect has returned and the reply is sent: both wait in the
    // listener's queue now, before the wait begins.
    connector->read_response_with_thread();
    EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{"OK"});
    EXPECT_EQ(outcomes.timeout_count(), 0);
}

// A listener that no wait took is closed by a cancel or release; the wait
// that follows returns at once, reporting nothing. The next send replaces it
// with its own: its wait delivers that send's reply.
TEST_F(IpConnectorTest, ListenerWithoutAWaitIsClosedByACancelReleaseOrTheNextSend) {
    auto terminal = silent_terminal();
    for (const std::string action : {"cancel", "release"}) {
        SCOPED_TRACE(action);
        make_connector("127.0.0.1");
        connector->send_transaction("{\"n\":1}", 5000);
        ASSERT_NE(qor_pos_ip::IpJobProbe::server_fd(), -1);
        if (action == "cancel") {
            connector->cancel_waiting_pos_terminal();
        } else {
            connector->release();
        }
        EXPECT_EQ(qor_pos_ip::IpJobProbe::server_fd(), -1);
        EXPECT_LT(connect_from("127.0.0.1", "127.0.0.1", REPLY_PORT, 0ms), 0) << "still listening";
        const auto started = Clock::now();
        connector->read_response_with_thread();
        EXPECT_LT(ms(Clock::now() - started), 1000);
        EXPECT_TRUE(outcomes.nothing_reported());
        connector.reset();
    }

    make_connector("127.0.0.1");
    outcomes.waiting = 0;
    connector->send_transaction("{\"n\":1}", 5000);
    connector->send_transaction("{\"n\":2}", 5000);  // no wait in between
    EXPECT_TRUE(outcomes.error_list().empty());
    EXPECT_EQ(outcomes.waiting, 2);
    ASSERT_TRUE(terminal.simulator().wait_for_finished(4, 5s));  // two per round above, two here
    std::thread waiter = wait_in_background();
    ASSERT_TRUE(reply_as_terminal("TTM:CONNECTED"));
    waiter.join();
    EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{"TTM:CONNECTED"});
}

// A cancel while the send is still connecting abandons the connect at once:
// nothing is written (the terminal, once it accepts again, gets no request),
// no outcome is reported, and the send logs why it stopped. A later cancel
// with nothing running leaves the next send alone.
TEST_F(IpConnectorTest, CancelDuringTheConnectAbandonsTheSendAndWritesNothing) {
    make_connector("127.0.0.1");
    {
        StalledRequestPort port;
        std::thread sender([this] { connector->send_transaction("{\"n\":1}", 5000); });
        ASSERT_TRUE(log.wait_for("Connecting to ", 5s));
        ASSERT_TRUE(wait_for_connect_in_handshake(REQUEST_PORT, 5s));  // into the hanging handshake
        EXPECT_TRUE(qor::PosIpAddressConnector::is_send_in_progress());
        EXPECT_FALSE(qor::PosIpAddressConnector::wait_for_send_end(50ms));

        const auto started = Clock::now();
        connector->cancel_waiting_pos_terminal();
        EXPECT_TRUE(qor::PosIpAddressConnector::wait_for_send_end(3s));
        EXPECT_LT(ms(Clock::now() - started), 2000);
        sender.join();
        EXPECT_FALSE(qor::PosIpAddressConnector::is_send_in_progress());
        // A connect still under way would complete now and write its frame.
        EXPECT_EQ(port.drain_and_read(1500ms), "");
    }
    EXPECT_TRUE(outcomes.nothing_reported());
    EXPECT_EQ(outcomes.waiting, 0);
    EXPECT_TRUE(log.has("Send cancelled before the request was written."));
    EXPECT_TRUE(log.has("Cancel waiting POS terminal..."));
    EXPECT_FALSE(log.has("Write data: " + sign("{\"n\":1}", KEY)));
    const auto started = Clock::now();
    connector->read_response_with_thread();
    EXPECT_LT(ms(Clock::now() - started), 1000);

    connector->cancel_waiting_pos_terminal();  // nothing runs
    SimulatorThread terminal(simulator_options("127.0.0.1", KEY, qor_sim::Mode::ok));
    connector->send_transaction("{\"n\":2}", 3000);
    connector->read_response_with_thread();
    EXPECT_EQ(outcomes.waiting, 1);
    EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{"OK"});
}

TEST_F(IpConnectorTest, InitAndUpdatesWhileAWaitRunsAreSafe) {
    SimulatorThread terminal(simulator_options("127.0.0.1", KEY, qor_sim::Mode::silent));
    make_connector("127.0.0.1");
    connector->send_transaction("{\"n\":1}", 600);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        // Change after change for the whole wait, up to its time-out.
        while (!done) {
            connector->init([this] { note_waiting(); }, {},
                            [this] {
                                std::lock_guard<std::mutex> lock(outcomes.mutex);
                                ++outcomes.timeouts;
                            },
                            {});
            connector->update_ip_address("127.0.0.1");
            connector->update_key(KEY);
            std::this_thread::yield();
        }
    });
    connector->read_response_with_thread();
    done = true;
    changer.join();
    EXPECT_EQ(outcomes.timeout_count(), 1);
}

}  // namespace
}  // namespace ip_test
