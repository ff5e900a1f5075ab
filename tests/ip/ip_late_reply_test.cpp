// Connections to the reply port that came before the request was written,
// driven at the connector over real loopback sockets: the request's connect
// is held in a stalled handshake while the test makes them, so they are
// queued on the listener before the first byte goes out. They are read aside
// and logged, never taken for the reply.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include "ip_connector_fixture.h"

namespace ip_test {
namespace {

constexpr std::uint16_t REQUEST_PORT = 9002;
constexpr std::uint16_t REPLY_PORT = 9005;
const std::string VALID = "Late reply (signature valid), not delivered: ";
const std::string FAILED = "Late reply (check failed), not delivered: ";

SimulatorThread silent_terminal(const std::string& address) {
    return SimulatorThread(simulator_options(address, KEY, qor_sim::Mode::never));
}

// The index of the first line that starts with the prefix; the line count if none.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& prefix) {
    const auto found =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    return static_cast<std::size_t>(found - lines.begin());
}

class LateReplyTest : public IpConnectorTest {
protected:
    // Sends while the terminal's port 9002 stalls the connect, runs `meanwhile`
    // (the listener is open, nothing is written yet), then lets the connect
    // through. Returns what the terminal received.
    std::string send_with_stalled_connect(const std::function<void()>& meanwhile, int timeout_ms = 300) {
        StalledRequestPort port;
        const std::size_t connects_before = lines().count_starting_with("Connecting to ");
        std::thread sender([this, timeout_ms] { connector->send_transaction("{\"n\":2}", timeout_ms); });
        const bool connecting = lines().wait_for_count("Connecting to ", connects_before + 1, 5s) &&
                                wait_for_connect_in_handshake(REQUEST_PORT, 5s);  // into the hanging handshake
        if (connecting) meanwhile();
        const std::string received = port.drain_and_read(3000ms);
        sender.join();
        EXPECT_TRUE(connecting);
        return received;
    }

    // A connection to the reply port from `source` that sends `text` and,
    // when `close_after`, closes. Kept open ones are closed by the test's end.
    int late_connection(const std::string& source, const std::string& text, bool close_after) {
        const int fd = connect_from(source, "127.0.0.1", REPLY_PORT, 0ms);
        EXPECT_GE(fd, 0) << "from " << source;
        if (fd < 0) return fd;
        if (!text.empty()) {
            EXPECT_TRUE(send_text(fd, text));
        }
        if (close_after) {
            close(fd);
            return -1;
        }
        kept_open.push_back(fd);
        return fd;
    }

    // The log of the current case: a recorder of its own, once log_afresh
    // has made one.
    LineRecorder& lines() { return case_logs.empty() ? log : *case_logs.back(); }

    void TearDown() override {
        IpConnectorTest::TearDown();
        for (const int fd : kept_open) close(fd);
    }

    std::vector<int> kept_open;
};

// Every connection queued before the request goes out is taken off the
// listener: the terminal's are read and logged with their check, a foreign
// peer's is refused; none reaches the wait, which times out.
TEST_F(LateReplyTest, ConnectionsQueuedBeforeTheRequestAreReadAsideNeverDelivered) {
    const std::string good = sign("{\"status\":\"APPROVED\",\"n\":1}", KEY);
    const std::string bad = sign("{\"status\":\"APPROVED\",\"n\":1}", "other key");
    make_connector("127.0.0.1");
    const std::string frame = send_with_stalled_connect([&] {
        late_connection("127.0.0.1", good, true);
        late_connection("127.0.0.1", bad, true);
        late_connection("127.0.0.1", std::string("OK\0dropped", 10), true);
        late_connection("127.0.0.3", good, true);
    });
    EXPECT_EQ(frame, sign("{\"n\":2}", KEY));
    ASSERT_EQ(outcomes.waiting, 1);
    connector->read_response_with_thread();  // 300 ms: nothing else comes

    EXPECT_EQ(outcomes.timeout_count(), 1);
    EXPECT_TRUE(outcomes.received_texts().empty());
    EXPECT_TRUE(outcomes.error_list().empty());
    EXPECT_EQ(log.count_starting_with("Received data: "), 0u);
    ASSERT_TRUE(log.wait_for(VALID + "OK", 5s));
    ASSERT_TRUE(log.wait_for(VALID + good, 5s));
    ASSERT_TRUE(log.wait_for(FAILED, 5s));
    std::vector<std::string> valid = log.starting_with(VALID);
    std::sort(valid.begin(), valid.end());
    EXPECT_EQ(valid, (std::vector<std::string>{good, "OK"}));
    EXPECT_EQ(log.starting_with(FAILED), std::vector<std::string>{bad});
    EXPECT_TRUE(log.has("Refused reply connection from 127.0.0.3"));
    // Logged before the request went out; the wait had nothing to refuse.
    EXPECT_EQ(log.count_starting_with("Refused reply connection from "), 1u);
    // Only the signed answer that passed its check is handed on, as its body.
    ASSERT_TRUE(late_answers.wait_for("{\"status\":\"APPROVED\",\"n\":1}", 5s));
    EXPECT_EQ(late_answers.all(), std::vector<std::string>{"{\"status\":\"APPROVED\",\"n\":1}"});
}

// A late answer is read within the bounds of a reply: one that pauses past
// the quiet limit in the middle is read whole. Its line keeps the first 4 KiB
// of what came and says how long it was; the late-answer callable gets the
// whole signed body.
TEST_F(LateReplyTest, ALateAnswerIsReadWholeAndHandedOnWhileItsLineIsCapped) {
    const std::string paused_body = "{\"status\":\"APPROVED\",\"n\":1}";
    const std::string paused = sign(paused_body, KEY);
    const std::string long_body = "{\"status\":\"APPROVED\",\"receipt\":\"" + std::string(6000, 'r') + "\"}";
    const std::string long_frame = sign(long_body, KEY);
    make_connector("127.0.0.1");
    int paused_fd = -1;
    Clock::time_point head_sent{};
    send_with_stalled_connect([&] {
        paused_fd = late_connection("127.0.0.1", paused.substr(0, 20), false);
        head_sent = Clock::now();
        late_connection("127.0.0.1", long_frame, true);
    });
    ASSERT_GE(paused_fd, 0);
    std::this_thread::sleep_until(head_sent + 3500ms);  // the terminal's pause, past the 3 s quiet limit
    ASSERT_TRUE(send_text(paused_fd, paused.substr(20)));
    shutdown(paused_fd, SHUT_WR);

    ASSERT_TRUE(log.wait_for(VALID + paused, 5s));
    ASSERT_TRUE(late_answers.wait_for(paused_body, 5s));
    ASSERT_TRUE(late_answers.wait_for(long_body, 5s));
    std::vector<std::string> valid = log.starting_with(VALID);
    std::sort(valid.begin(), valid.end());
    EXPECT_EQ(valid,
              (std::vector<std::string>{
                  long_frame.substr(0, 4096) + " ... (" + std::to_string(long_frame.size()) + " bytes)", paused}));
    EXPECT_EQ(log.count_starting_with(FAILED), 0u);
    std::vector<std::string> handed = late_answers.all();
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(handed, (std::vector<std::string>{paused_body, long_body}));
    EXPECT_TRUE(outcomes.nothing_reported());
}

// A late connection the terminal keeps open is read until the next send, a
// release or end_late_replies cuts it, with its line logged then; meanwhile
// the reply that comes after the request is delivered.
TEST_F(LateReplyTest, ALateConnectionKeptOpenIsCutByTheNextSendOrRelease) {
    const std::string body = "{\"status\":\"APPROVED\"}";
    for (const std::string cut_by : {"release", "end_late_replies", "next send"}) {
        SCOPED_TRACE(cut_by);
        SimulatorThread second_terminal = silent_terminal("127.0.0.2");
        make_connector("127.0.0.1");
        LineRecorder& log = log_afresh();
        std::unique_ptr<Chatter> chatter;
        send_with_stalled_connect(
            [&] {
                const int fd = late_connection("127.0.0.1", "OK", false);
                chatter = std::make_unique<Chatter>(fd, " ", 100ms);  // never quiet for long, never closed
            },
            3000);
        std::thread waiter = wait_in_background();
        const int reply = connect_from("127.0.0.1", "127.0.0.1", REPLY_PORT, 5s);
        ASSERT_GE(reply, 0);
        ASSERT_TRUE(send_text(reply, sign(body, KEY)));
        close(reply);
        waiter.join();
        EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{body});
        // Its line would say that it ended: it must not come before the cut.
        EXPECT_FALSE(log.wait_for(VALID, 500ms)) << "ended before it was cut";

        const auto started = Clock::now();
        if (cut_by != "next send") {
            if (cut_by == "release") {
                connector->release();
            } else {
                qor::PosIpAddressConnector::end_late_replies();
            }
            EXPECT_LT(ms(Clock::now() - started), 1500);
            const auto lines = log.all();
            EXPECT_LT(index_of(lines, VALID + "OK"), lines.size());
        } else {
            connector->update_ip_address("127.0.0.2");
            connector->send_transaction("{\"n\":3}", 3000);
            EXPECT_LT(ms(Clock::now() - started), 1500);
            const auto lines = log.all();
            // Cut before the next request's connect.
            EXPECT_LT(index_of(lines, VALID + "OK"), index_of(lines, "Connecting to 127.0.0.2"));
            EXPECT_LT(index_of(lines, "Connecting to 127.0.0.2"), lines.size());
        }
        chatter.reset();
        connector.reset();
        EXPECT_EQ(log.count_starting_with(VALID), 1u);
        outcomes.received.clear();
    }
}

// After an address change, a late answer from the terminal of the last
// successful send is still read aside, not refused.
TEST_F(LateReplyTest, TheLastTerminalsAnswerAfterAnAddressChangeIsReadAside) {
    SimulatorThread old_terminal = silent_terminal("127.0.0.2");
    make_connector("127.0.0.2");
    connector->send_transaction("{\"n\":1}", 200);
    connector->read_response_with_thread();
    ASSERT_EQ(outcomes.timeout_count(), 1);

    const std::string late = sign("{\"status\":\"APPROVED\",\"n\":1}", KEY);
    connector->update_ip_address("127.0.0.1");
    send_with_stalled_connect([&] { late_connection("127.0.0.2", late, true); });
    connector->read_response_with_thread();
    EXPECT_EQ(outcomes.timeout_count(), 2);
    EXPECT_TRUE(outcomes.received_texts().empty());
    EXPECT_TRUE(log.wait_for(VALID + late, 5s));
    EXPECT_FALSE(log.has("Refused reply connection from 127.0.0.2"));
}

// The caps of every read hold for late ones: a late stream is cut at 1 MiB
// without a check, and one that never falls quiet at the time cap.
TEST_F(LateReplyTest, LateReadsAreCutLikeReplies) {
    const ReplyTimeCap cap(1000ms);
    make_connector("127.0.0.1");
    std::unique_ptr<Chatter> stream, chatter;
    send_with_stalled_connect([&] {
        stream = std::make_unique<Chatter>(late_connection("127.0.0.1", "", false), std::string(64 * 1024, 'x'), 0ms);
        chatter = std::make_unique<Chatter>(late_connection("127.0.0.1", "TTM:CONNECTED", false), " ", 100ms);
    });
    EXPECT_TRUE(log.wait_for(VALID + "TTM:CONNECTED", 5s));
    EXPECT_TRUE(log.wait_for(FAILED, 5s));
    stream.reset();
    chatter.reset();

    EXPECT_TRUE(log.has("Reply cut at 1048576 bytes."));
    EXPECT_TRUE(log.has("Reply cut after 1000 ms."));
    // Its line keeps the head of it and says how long it was.
    EXPECT_EQ(log.starting_with(FAILED), std::vector<std::string>{std::string(4096, 'x') + " ... (1048576 bytes)"});
    EXPECT_TRUE(outcomes.nothing_reported());
}

// The send keeps the address it read: an update while it connects is for the
// next send. A send abandoned while it connects ends at once, writing nothing.
TEST_F(LateReplyTest, TheSendKeepsItsAddressAndIsAbandonedWhileConnecting) {
    make_connector("127.0.0.1");
    // An address the send would refuse, were it read again.
    const std::string frame = send_with_stalled_connect([&] { connector->update_ip_address("1.2.3"); });
    EXPECT_EQ(frame, sign("{\"n\":2}", KEY));
    EXPECT_TRUE(log.has("Waiting data from IP: 127.0.0.1 (timeout: 300 ms)."));
    EXPECT_TRUE(outcomes.error_list().empty());
    std::thread waiter = wait_in_background();
    ASSERT_TRUE(reply_as_terminal("TTM:CONNECTED"));
    waiter.join();
    EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{"TTM:CONNECTED"});

    connector->update_ip_address("127.0.0.1");
    const std::uint64_t request = connector->open_request();
    StalledRequestPort port;
    std::thread sender([this] { connector->send_transaction("{\"n\":7}", 300); });
    ASSERT_TRUE(log.wait_for("Connecting to ", 5s));
    ASSERT_TRUE(wait_for_connect_in_handshake(REQUEST_PORT, 5s));
    const auto started = Clock::now();
    connector->stop_request(request);
    sender.join();
    EXPECT_LT(ms(Clock::now() - started), 500);
    EXPECT_EQ(port.drain_and_read(1500ms), "");
    EXPECT_TRUE(log.has("Send cancelled before the request was written."));
    EXPECT_EQ(outcomes.waiting, 1);
}

// A stop carries the number of the request it is for: while request N
// connects, a stop of the request before it or of a later one leaves it be,
// and it is written.
TEST_F(LateReplyTest, AStopOfAnotherRequestsNumberLeavesTheSendBe) {
    make_connector("127.0.0.1");
    const std::uint64_t request = connector->open_request();
    const std::string frame = send_with_stalled_connect([&] {
        connector->stop_request(request - 1);
        connector->stop_request(request + 1);
    });
    EXPECT_EQ(frame, sign("{\"n\":2}", KEY));
    EXPECT_FALSE(log.has("Send cancelled before the request was written."));
    EXPECT_EQ(outcomes.waiting, 1);
}

}  // namespace
}  // namespace ip_test
