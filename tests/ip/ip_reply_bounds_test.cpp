// The edges of one reply wait, driven at the connector over real loopback
// sockets: a cancel that comes after data, the length of a time-out, a reply
// already on its way when the time-out comes, and the caps that keep a peer
// from holding the wait or the memory.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "ip/bounded_read.h"
#include "ip_connector_fixture.h"

namespace ip_test {
namespace {

constexpr std::uint16_t REPLY_PORT = 9005;

SimulatorThread silent_terminal() { return SimulatorThread(simulator_options("127.0.0.1", KEY, qor_sim::Mode::never)); }

// The total length of the "Received data: " lines.
std::size_t received_bytes(const LineRecorder& log) {
    std::size_t total = 0;
    for (const auto& piece : log.starting_with("Received data: ")) total += piece.size();
    return total;
}

class ReplyBoundsTest : public IpConnectorTest {
protected:
    // A send, and its wait on a thread of its own; the reply connection comes
    // from the terminal's address.
    int start_reply(int timeout_ms, std::thread& waiter) {
        connector->send_transaction("{\"n\":1}", timeout_ms);
        waiter = wait_in_background();
        return connect_from("127.0.0.1", "127.0.0.1", REPLY_PORT, 5s);
    }

    // A new connector, then start_reply with a 5 s time-out.
    int start_with_new_connector(std::thread& waiter) {
        make_connector("127.0.0.1");
        return start_reply(5000, waiter);
    }

    // The start of one case of a table: a new connector logging into a
    // recorder of its own, its outcomes cleared, then start_reply as above.
    LineRecorder& start_case(int& reply, std::thread& waiter) {
        make_connector("127.0.0.1");
        LineRecorder& log = log_afresh();
        outcomes.received.clear();
        outcomes.errors.clear();
        reply = start_reply(5000, waiter);
        return log;
    }
};

// Once data has come, a cancel lets the reply end as it would have: the
// terminal's close, or at once when what came passes the check. A reply not
// whole 1.4 s after the cancel is cut, logged and not reported (the
// terminal may have acted), however its peer keeps it going. Release ends it
// at once.
TEST_F(ReplyBoundsTest, ACancelAfterDataLetsTheReplyEndWithinTheCancelsBound) {
    const std::string body = "{\"status\":\"APPROVED\",\"amount\":1250}";
    const std::string frame = sign(body, KEY);
    const std::string first_half = frame.substr(0, frame.size() / 2);
    const std::string rest = frame.substr(frame.size() / 2);
    const struct {
        const char* name;
        bool release;
        std::function<void(int fd, std::unique_ptr<Chatter>&)> after_stop;
        std::vector<std::string> received;
        std::vector<std::pair<int, std::string>> errors;
        bool cut;                           // "Reply cut by a cancel." is logged
        long long at_least_ms, at_most_ms;  // from the cancel to the wait's return
    } cases[] = {
        {"the rest comes, then the close",
         false,
         [&](int fd, std::unique_ptr<Chatter>&) {
             std::this_thread::sleep_for(200ms);  // a terminal slow with the rest
             send_text(fd, rest);
             shutdown(fd, SHUT_WR);
         },
         {body},
         {},
         false,
         150,
         1300},
        {"the rest comes, then blanks that never end",
         false,
         [&](int fd, std::unique_ptr<Chatter>& chatter) {
             send_text(fd, rest);
             chatter = std::make_unique<Chatter>(fd, " ", 100ms);
         },
         {body},
         {},
         false,
         0,
         1300},
        {"nothing more, the connection kept open",
         false,
         [](int, std::unique_ptr<Chatter>&) {},
         {},
         {},
         true,
         1350,
         2000},
        {"blanks that never make it whole",
         false,
         [](int fd, std::unique_ptr<Chatter>& chatter) { chatter = std::make_unique<Chatter>(fd, " ", 100ms); },
         {},
         {},
         true,
         1350,
         2000},
        {"the rest after the bound, then the close",
         false,
         [&](int fd, std::unique_ptr<Chatter>&) {
             std::this_thread::sleep_for(1800ms);  // past the cancel's bound
             send_text(fd, rest);
             shutdown(fd, SHUT_WR);
         },
         {},
         {},
         true,
         1350,
         2000},
        {"release, the connection kept open",
         true,
         [](int, std::unique_ptr<Chatter>&) {},
         {},
         {{8, "Invalid hash."}},
         false,
         0,
         1500},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto terminal = silent_terminal();
        std::thread waiter;
        int reply = -1;
        LineRecorder& log = start_case(reply, waiter);
        ASSERT_GE(reply, 0);
        ASSERT_TRUE(send_text(reply, first_half));
        ASSERT_TRUE(log.wait_for("Received data: ", 5s));

        const auto stopped = Clock::now();
        std::unique_ptr<Chatter> chatter;
        long long elapsed = 0;
        if (entry.release) {
            std::thread releaser([this] { connector->release(); });
            waiter.join();
            releaser.join();
            elapsed = ms(Clock::now() - stopped);
        } else {
            connector->cancel_waiting_pos_terminal();
            std::thread terminal_side([&] { entry.after_stop(reply, chatter); });
            // Bounded, so that a wait the chatter holds fails the test.
            qor::PosIpAddressConnector::wait_for_job_end(8s);
            elapsed = ms(Clock::now() - stopped);
            terminal_side.join();
        }
        chatter.reset();
        if (waiter.joinable()) waiter.join();
        close(reply);

        EXPECT_GE(elapsed, entry.at_least_ms);
        EXPECT_LE(elapsed, entry.at_most_ms);
        EXPECT_EQ(outcomes.received_texts(), entry.received);
        EXPECT_EQ(outcomes.error_list(), entry.errors);
        EXPECT_EQ(outcomes.timeout_count(), 0);
        EXPECT_EQ(log.has("Reply cut by a cancel."), entry.cut);
        connector.reset();
    }
}

// Silence ends a reply only once what came passes the check: a signed reply
// that pauses for longer than the quiet limit in the middle is read whole,
// and one that never becomes valid ends at the terminal's close or the time
// cap, as a failed check.
TEST_F(ReplyBoundsTest, AReplyThatPausesInTheMiddleIsReadWhole) {
    const std::string body = "{\"status\":\"APPROVED\",\"amount\":1250}";
    const std::string frame = sign(body, KEY);
    const std::string head = frame.substr(0, frame.size() / 2);
    const std::string tail = frame.substr(frame.size() / 2);
    const std::string unsigned_tail = tail.substr(0, tail.size() - 1) + "!";
    const struct {
        const char* name;
        int timeout_ms;
        std::chrono::milliseconds pause;
        std::string rest;
        bool closed_after;  // the terminal closes after the rest; else it keeps the connection open
        std::int32_t time_cap_ms;
        std::vector<std::string> received;
        std::vector<std::pair<int, std::string>> errors;
        bool cut;
    } cases[] = {
        {"3.5 s pause, time-out 10 s", 10000, 3500ms, tail, true, 30000, {body}, {}, false},
        {"1 s pause, time-out 500 ms", 500, 1000ms, tail, true, 30000, {body}, {}, false},
        {"1 s pause, kept open after", 500, 1000ms, tail, false, 30000, {body}, {}, false},
        {"never valid, then closed", 500, 1000ms, unsigned_tail, true, 30000, {}, {{8, "Invalid hash."}}, false},
        {"never valid, kept open", 500, 1000ms, unsigned_tail, false, 2500, {}, {{8, "Invalid hash."}}, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const ReplyTimeCap cap(std::chrono::milliseconds(entry.time_cap_ms));
        auto terminal = silent_terminal();
        make_connector("127.0.0.1");
        LineRecorder& log = log_afresh();
        outcomes.received.clear();
        outcomes.errors.clear();
        std::thread waiter;
        const int reply = start_reply(entry.timeout_ms, waiter);
        ASSERT_GE(reply, 0);
        ASSERT_TRUE(send_text(reply, head));
        ASSERT_TRUE(log.wait_for("Received data: ", 5s));
        std::this_thread::sleep_for(entry.pause);  // the terminal's pause is what is tested
        ASSERT_TRUE(send_text(reply, entry.rest));
        if (entry.closed_after) shutdown(reply, SHUT_WR);
        waiter.join();
        close(reply);

        EXPECT_EQ(outcomes.received_texts(), entry.received);
        EXPECT_EQ(outcomes.error_list(), entry.errors);
        EXPECT_EQ(outcomes.timeout_count(), 0);
        EXPECT_EQ(log.starting_with("Received data: "), (std::vector<std::string>{head, entry.rest}));
        EXPECT_EQ(log.has("Reply cut after " + std::to_string(entry.time_cap_ms) + " ms."), entry.cut);
        connector.reset();
    }
}

// A reply that has not been taken yet when the cancel comes is cancelled.
TEST_F(ReplyBoundsTest, ACancelBeforeAnyDataStaysSilent) {
    auto terminal = silent_terminal();
    std::thread waiter;
    const int reply = start_with_new_connector(waiter);
    ASSERT_GE(reply, 0);
    ASSERT_TRUE(wait_until_accepted(REPLY_PORT, 5s));  // accepted, nothing sent yet
    const auto started = Clock::now();
    connector->cancel_waiting_pos_terminal();
    send_text(reply, "OK");
    close(reply);
    waiter.join();
    EXPECT_LT(ms(Clock::now() - started), 1000);
    EXPECT_TRUE(outcomes.nothing_reported());
}

// The timer counts in tenths of its delay, rounded down: the wait keeps its
// own deadline, so it lasts at least what was asked.
TEST_F(ReplyBoundsTest, ATimeOutLastsAtLeastWhatWasAsked) {
    auto terminal = silent_terminal();
    make_connector("127.0.0.1");
    for (const int asked : {1, 5, 9, 19, 99, 255}) {
        SCOPED_TRACE("time-out " + std::to_string(asked) + " ms");
        const int before = outcomes.timeout_count();
        connector->send_transaction("{\"n\":1}", asked);
        const auto started = Clock::now();
        connector->read_response_with_thread();
        const auto elapsed = Clock::now() - started;
        EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), asked * 1000LL);
        EXPECT_LT(ms(elapsed), asked + 1500);
        EXPECT_EQ(outcomes.timeout_count(), before + 1);
    }
    EXPECT_TRUE(outcomes.received_texts().empty());
    EXPECT_TRUE(outcomes.error_list().empty());
}

// A reply connection from the terminal that is queued or accepted with bytes
// to read when the time-out comes is a reply begun: it is read, not timed
// out, however short the time-out. A connection without bytes is not. Behind
// a foreign peer whose refusal is slow to log, the terminal's connection is
// still queued when the time-out comes.
TEST_F(ReplyBoundsTest, AReplyAlreadyQueuedWhenAShortTimeOutComesIsRead) {
    const std::string body = "{\"status\":\"APPROVED\"}";
    const struct {
        const char* name;
        std::string sent;
        bool close_after;
        bool behind_a_foreign_peer;
        bool timed_out;
    } cases[] = {
        {"reply, closed", sign(body, KEY), true, false, false},
        {"reply, kept open", sign(body, KEY), false, false, false},
        {"reply, queued behind a foreign peer", sign(body, KEY), true, true, false},
        {"nothing, kept open", "", false, false, true},
    };
    auto terminal = silent_terminal();
    make_connector("127.0.0.1");
    connector->set_log_callback([this](std::string line) {
        // A slow log callable at the refusal widens the moment the case is about.
        if (line.rfind("Refused reply connection from ", 0) == 0) std::this_thread::sleep_for(100ms);
        log.add(std::move(line));
    });
    for (const auto& entry : cases) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(entry.name) + ", round " + std::to_string(round));
            outcomes.received.clear();
            outcomes.timeouts = 0;
            connector->send_transaction("{\"n\":1}", 5);
            const int foreign =
                entry.behind_a_foreign_peer ? connect_from("127.0.0.3", "127.0.0.1", REPLY_PORT, 0ms) : -1;
            const int reply = connect_from("127.0.0.1", "127.0.0.1", REPLY_PORT, 0ms);
            ASSERT_GE(reply, 0);
            if (!entry.sent.empty()) {
                ASSERT_TRUE(send_text(reply, entry.sent));
            }
            if (entry.close_after) shutdown(reply, SHUT_WR);
            // Queued, bytes and all: on loopback they are with the listener's
            // connection once the calls above have returned.
            connector->read_response_with_thread();
            close(reply);
            if (foreign >= 0) close(foreign);
            EXPECT_EQ(outcomes.timeout_count(), entry.timed_out ? 1 : 0);
            EXPECT_EQ(outcomes.received_texts(),
                      entry.timed_out ? std::vector<std::string>{} : std::vector<std::string>{body});
        }
    }
    EXPECT_TRUE(outcomes.error_list().empty());
}

// A reply may be 1 MiB long; one byte more is a failed check (even signed
// correctly), the connection is closed at once and the rest is not taken.
TEST_F(ReplyBoundsTest, AReplyOver1MiBIsCutAndFailsWithoutBeingChecked) {
    const auto signed_of_length = [](std::size_t length) {
        return sign("{" + std::string(length - 35, 'x') + "}", KEY);  // "@", 32 digits, the braces
    };
    const struct {
        const char* name;
        std::string sent;
        bool cut;
    } cases[] = {
        {"exactly 1 MiB", signed_of_length(1048576), false},
        {"1 MiB and one byte", signed_of_length(1048577), true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto terminal = silent_terminal();
        std::thread waiter;
        int reply = -1;
        LineRecorder& log = start_case(reply, waiter);
        ASSERT_GE(reply, 0);
        std::thread sender([&] { send_text(reply, entry.sent); });
        const auto started = Clock::now();
        if (!entry.cut) {
            sender.join();
            shutdown(reply, SHUT_WR);
        }
        waiter.join();
        if (entry.cut) {
            // Closed by the library well before the 3 s quiet limit.
            EXPECT_TRUE(wait_for_peer_close(reply, 1s));
            EXPECT_LT(ms(Clock::now() - started), 2500);
            sender.join();
        }
        close(reply);
        EXPECT_EQ(log.has("Reply cut at 1048576 bytes."), entry.cut);
        EXPECT_EQ(received_bytes(log), entry.cut ? 1048576u : entry.sent.size());
        if (entry.cut) {
            EXPECT_TRUE(outcomes.received_texts().empty());
            EXPECT_EQ(outcomes.error_list(), (std::vector<std::pair<int, std::string>>{{8, "Invalid hash."}}));
        } else {
            EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{entry.sent.substr(33)});
            EXPECT_TRUE(outcomes.error_list().empty());
        }
        connector.reset();
    }
}

// A peer that streams without end is cut at 1 MiB: the library takes no more
// and closes the connection, so the stream stops.
TEST_F(ReplyBoundsTest, AnEndlessStreamIsCutAt1MiB) {
    auto terminal = silent_terminal();
    std::thread waiter;
    const int reply = start_with_new_connector(waiter);
    ASSERT_GE(reply, 0);
    constexpr std::size_t MOST_SENT = 64u << 20;
    std::atomic<std::size_t> sent{0};
    std::thread streamer([&] {
        const std::string block(64 * 1024, 'x');
        while (sent < MOST_SENT && send_text(reply, block)) sent += block.size();
    });
    waiter.join();
    streamer.join();
    close(reply);
    EXPECT_LT(sent.load(), MOST_SENT) << "the library kept reading";
    EXPECT_TRUE(log.has("Reply cut at 1048576 bytes."));
    EXPECT_EQ(received_bytes(log), 1048576u);
    EXPECT_EQ(outcomes.error_list(), (std::vector<std::pair<int, std::string>>{{8, "Invalid hash."}}));
}

// A peer that never lets the quiet limit pass holds the reply for the time
// cap at most; what came is then checked as at the quiet limit.
TEST_F(ReplyBoundsTest, AReplyThatNeverFallsQuietIsCutAtTheTimeCap) {
    EXPECT_EQ(qor_pos_ip::cut_line(qor_pos_ip::ReadEnd::time_cap), "Reply cut after 30000 ms.");
    const ReplyTimeCap cap(1500ms);
    auto terminal = silent_terminal();
    std::thread waiter;
    const int reply = start_with_new_connector(waiter);
    ASSERT_GE(reply, 0);
    const std::string body = "{\"status\":\"APPROVED\"}";
    ASSERT_TRUE(send_text(reply, sign(body, KEY)));
    const auto first_byte = Clock::now();
    ASSERT_TRUE(log.wait_for("Received data: ", 5s));  // the wait runs
    {
        Chatter blanks(reply, " ", 100ms);  // well inside the 3 s quiet limit
        qor::PosIpAddressConnector::wait_for_job_end(8s);
    }
    const auto elapsed = ms(Clock::now() - first_byte);
    waiter.join();
    close(reply);
    EXPECT_GE(elapsed, 1400);
    EXPECT_LT(elapsed, 3000);
    EXPECT_TRUE(log.has("Reply cut after 1500 ms."));
    EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{body});
    EXPECT_EQ(outcomes.timeout_count(), 0);
}

}  // namespace
}  // namespace ip_test
