// Moments of an IP sale with a named reference, each reduced from the
// reference soak to one deterministic exchange: a cancel in the pause of a
// begun reply, a second copy queued on the reply port while the sale's own
// reply is read, an answer queued behind a silent connection, a cancel
// between the send and the wait, an answer begun just after the time-out, and
// one on a connection still silent when the next sale is sent.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "exports_fixture.h"
#include "host_thread.h"
#include "ip_test_support.h"
#include "log_follower.h"
#include "temp_dir.h"

namespace reliability {
namespace {

class ReferenceFault : public ExportsTest {
protected:
    void SetUp() override {
        ExportsTest::SetUp();
        init_ip();
        ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.path.string()).c_str()), 0);
        ASSERT_EQ(QOR_SetReplyReference(L"S-1"), 0);
        while (!narrow(QOR_TakeLateReply()).empty()) {
            // those of earlier tests in this process
        }
    }

    // The sale's answer is logged as a late reply and handed to the till.
    void expect_kept_as_late_answer() {
        EXPECT_TRUE(log.await_line_with({"Late reply (signature valid), not delivered: ", body}, 5s));
        EXPECT_EQ(narrow(QOR_TakeLateReply()), body);
    }

    qor_test::TempDir logs{"qor-reference-fault-"};
    LogFollower log{logs.path};
    const std::string body = "{\"reference\":\"S-1\",\"status\":\"APPROVED\"}";
};

// Whether the peer closed in order (it read all that was written) rather
// than with a reset, within `bound`.
bool closed_in_order(int fd, std::chrono::milliseconds bound) {
    char byte;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(bound.count())) <= 0) return false;
    return recv(fd, &byte, 1, 0) == 0;
}

// The terminal's side of an answer on a connection it opened: writes it,
// ends its half, waits for the library to close and closes too.
void answer_and_close(int fd, const std::string& frame) {
    HandTerminal::send_all(fd, frame);
    shutdown(fd, SHUT_WR);
    closed_in_order(fd, 10s);
    close(fd);
}

// The terminal's reply has begun when the cancel comes, and its second half
// follows a pause longer than the quiet limit (the 150 ms time-out): a
// validly signed reply that is whole within the cancel's bound (1.4 s) is
// delivered as without the cancel; one still not whole then is cut, logged,
// and its outcome is unknown. Neither is a failed check, and the wait
// returns within 2 s of the cancel.
TEST_F(ReferenceFault, ACancelInThePauseOfABegunReplyDoesNotRejectIt) {
    const struct {
        const char* name;
        std::chrono::milliseconds pause;
        bool delivered;
        int outcome;
    } cases[] = {
        {"whole within the bound", 300ms, true, QOR_OUTCOME_REPLIED},
        {"still arriving at the bound", 2500ms, false, QOR_OUTCOME_UNKNOWN},
    };
    const auto cut_lines = [this] {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Reply cut by a cancel.") != std::string::npos;
        });
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A body of each case's own, so the log tells the cases apart.
        const std::string own_body = "{\"case\":\"" + std::string(entry.name) + "\",\"reference\":\"S-1\"}";
        const std::string frame = signed_reply(own_body);
        const auto cuts_before = cut_lines();
        std::promise<void> cancelling;
        auto cancelling_future = cancelling.get_future().share();
        HandTerminal terminal;
        terminal.play([&](HandTerminal& t) {
            if (t.take_request().empty()) return;
            const int fd = t.connect_reply();
            if (fd < 0) return;
            HandTerminal::send_all(fd, frame.substr(0, frame.size() / 2));
            cancelling_future.wait_for(10s);
            std::this_thread::sleep_for(entry.pause);  // the pause in the reply, past the quiet limit
            HandTerminal::send_all(fd, frame.substr(frame.size() / 2));
            close(fd);
        });
        ASSERT_EQ(QOR_SetReplyReference(L"S-1"), 0);
        ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-1\"}", 150), 0);
        auto till = std::async(std::launch::async, [] {
            const std::string reply = narrow(QOR_WaitForResponse());
            return std::make_pair(reply, QOR_GetErrorCode());
        });
        ASSERT_TRUE(log.await_line_with({"Received data: " + frame.substr(0, frame.size() / 2)}, 10s));
        cancelling.set_value();
        const auto cancelled_at = std::chrono::steady_clock::now();
        QOR_CancelWaitingPosTerminal();
        const auto read = till.get();
        const auto took = std::chrono::steady_clock::now() - cancelled_at;
        terminal.join();
        EXPECT_NE(read.second, QOR_INVALID_HASH) << "the reply \"" << read.first << "\"";
        EXPECT_EQ(read.first, entry.delivered ? own_body : "");
        EXPECT_EQ(QOR_GetLastOutcome(), entry.outcome);
        EXPECT_LT(took, 2s);
        EXPECT_EQ(cut_lines() - cuts_before, entry.delivered ? 0 : 1);
    }
}

// The terminal sends a second copy on a connection of its own while the
// library still reads the first: that copy is queued on the reply port when
// the sale's own reply ends the wait. It must be read (and kept as a late
// answer), not reset unread.
TEST_F(ReferenceFault, ACopyQueuedWhileTheOwnReplyIsReadIsKeptNotReset) {
    const std::string frame = signed_reply(body);
    std::promise<bool> second_read;
    HandTerminal terminal;
    terminal.play([&](HandTerminal& t) {
        bool in_order = false;
        if (!t.take_request().empty()) {
            const int first = t.connect_reply();
            const int second = first >= 0 ? t.connect_reply() : -1;
            if (second >= 0) {
                HandTerminal::send_all(first, frame);
                HandTerminal::send_all(second, frame);
                shutdown(second, SHUT_WR);
                close(first);
                in_order = closed_in_order(second, 10s);
                close(second);
            } else if (first >= 0) {
                close(first);
            }
        }
        second_read.set_value(in_order);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-1\"}", 5000), 0);
    EXPECT_EQ(narrow(QOR_WaitForResponse()), body);
    EXPECT_TRUE(second_read.get_future().get()) << "the second copy was reset unread";
    terminal.join();
    expect_kept_as_late_answer();
}

// The terminal connects back and stays silent, then answers on a second
// connection: the answer queued behind the silent one is read in time, and
// the silent one is closed by the next send, not left to hold the wait.
TEST_F(ReferenceFault, AnAnswerQueuedBehindASilentConnectionIsReadInTime) {
    const std::string frame = signed_reply(body);
    std::promise<void> answered;
    auto answered_future = answered.get_future().share();
    std::promise<bool> silent_closed;
    HandTerminal terminal;
    terminal.play([&](HandTerminal& t) {
        bool closed = false;
        if (!t.take_request().empty()) {
            const int silent = t.connect_reply();
            const int own = silent >= 0 ? t.connect_reply() : -1;
            if (own >= 0) {
                HandTerminal::send_all(own, frame);
                shutdown(own, SHUT_WR);
                closed_in_order(own, 10s);
                close(own);
            }
            answered_future.wait_for(20s);
            if (silent >= 0) {
                closed = HandTerminal::wait_for_close(silent, 10s);
                close(silent);
            }
            t.take_request();
        }
        silent_closed.set_value(closed);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-1\"}", 8000), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(narrow(QOR_WaitForResponse()), body);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the wait sat on the silent connection";
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_REPLIED);
    answered.set_value();
    ASSERT_EQ(QOR_SetReplyReference(L"S-2"), 0);
    ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-2\"}", 100), 0);
    QOR_WaitForResponse();
    EXPECT_TRUE(silent_closed.get_future().get()) << "the next send left the silent connection open";
    terminal.join();
}

// The terminal has connected back, and the wait has accepted its
// connection, when a cancel ends the wait; only then does the answer come on
// it, whole or in two halves with the next request sent in the pause. The
// answer the library reads is not delivered, so it is logged as a late one
// and kept for the till: neither closed unread nor cut in half by the next
// send.
TEST_F(ReferenceFault, AnAnswerOnAConnectionAcceptedBeforeACancelIsKeptAsLate) {
    for (const bool across_next_send : {false, true}) {
        SCOPED_TRACE(across_next_send ? "in two halves, the next request sent in the pause" : "whole");
        // A body of each case's own, so the log tells the cases apart.
        const std::string own_body = "{\"reference\":\"S-1\",\"halves\":" + std::to_string(across_next_send) + "}";
        const std::string frame = signed_reply(own_body);
        const std::size_t first = across_next_send ? frame.size() / 2 : frame.size();
        std::promise<void> connected;
        std::promise<void> wait_returned;
        std::promise<void> half_taken;
        std::promise<void> next_sent;
        auto wait_returned_future = wait_returned.get_future().share();
        auto next_sent_future = next_sent.get_future().share();
        HandTerminal terminal;
        terminal.play([&](HandTerminal& t) {
            const int fd = t.take_request().empty() ? -1 : t.connect_reply();
            connected.set_value();
            if (fd < 0) return;
            wait_returned_future.wait_for(10s);
            HandTerminal::send_all(fd, frame.substr(0, first));
            if (across_next_send) {
                ip_test::wait_until_peer_took_everything(fd, 5s);  // read aside by now
                half_taken.set_value();
                t.take_request();
                next_sent_future.wait_for(10s);
                HandTerminal::send_all(fd, frame.substr(first));
            }
            shutdown(fd, SHUT_WR);
            HandTerminal::wait_for_close(fd, 10s);
            close(fd);
        });
        while (!narrow(QOR_TakeLateReply()).empty()) {
            // those of earlier tests in this process
        }
        ASSERT_EQ(QOR_SetReplyReference(L"S-1"), 0);
        ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-1\"}", 5000), 0);
        auto till = std::async(std::launch::async, [] { return narrow(QOR_WaitForResponse()); });
        connected.get_future().wait();
        ASSERT_TRUE(ip_test::wait_until_accepted(9005, 5s));  // taken off the queue, nothing on it yet
        EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
        EXPECT_EQ(till.get(), "");
        EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_UNKNOWN);
        wait_returned.set_value();
        if (across_next_send) {
            half_taken.get_future().wait();
            ASSERT_EQ(QOR_SetReplyReference(L"S-2"), 0);
            EXPECT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-2\"}", 5000), 0);
            next_sent.set_value();
        }
        EXPECT_TRUE(log.await_line_with({"Late reply (signature valid), not delivered: ", own_body}, 5s));
        EXPECT_EQ(narrow(QOR_TakeLateReply()), own_body);
        terminal.join();
        if (across_next_send) {
            EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
            EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
        }
    }
}

// A cancel after the send has written the request, before any wait: the
// request may have been acted on, so its outcome is unknown, not in flight.
TEST_F(ReferenceFault, ACancelBetweenSendAndWaitLeavesTheOutcomeUnknown) {
    std::promise<void> done;
    auto done_future = done.get_future().share();
    HandTerminal terminal;
    terminal.play([done_future](HandTerminal& t) {
        t.take_request();
        done_future.wait_for(10s);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-1\"}", 5000), 0);
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_UNKNOWN);
    done.set_value();
    terminal.join();
}

// The terminal's answer is queued on the reply port when a cancel comes
// between the send and the wait: it is read and kept as a late answer, not
// reset unread with the listener the cancel closes.
TEST_F(ReferenceFault, AnAnswerQueuedWhenACancelClosesTheListenerIsKept) {
    const std::string frame = signed_reply(body);
    std::promise<void> queued;
    std::promise<bool> read_whole;
    HandTerminal terminal;
    terminal.play([&](HandTerminal& t) {
        bool in_order = false;
        const int fd = t.take_request().empty() ? -1 : t.connect_reply();
        if (fd >= 0) {
            HandTerminal::send_all(fd, frame);
            shutdown(fd, SHUT_WR);
        }
        queued.set_value();
        if (fd >= 0) {
            in_order = closed_in_order(fd, 10s);
            close(fd);
        }
        read_whole.set_value(in_order);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-1\"}", 5000), 0);
    queued.get_future().wait();
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_UNKNOWN);
    EXPECT_TRUE(read_whole.get_future().get()) << "the queued answer was reset unread";
    terminal.join();
    expect_kept_as_late_answer();
}

// The terminal connects back in time and writes its answer only after the
// time-out has ended the wait: the connection the wait accepted is read
// aside, and the answer is kept as a late one instead of meeting a closed
// socket.
TEST_F(ReferenceFault, AnAnswerBegunJustAfterTheTimeOutIsKept) {
    const std::string frame = signed_reply(body);
    std::promise<void> wait_returned;
    HandTerminal terminal;
    terminal.play([&](HandTerminal& t) {
        const int fd = t.take_request().empty() ? -1 : t.connect_reply();
        wait_returned.get_future().wait();
        if (fd >= 0) answer_and_close(fd, frame);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-1\"}", 300), 0);
    EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_UNKNOWN);
    wait_returned.set_value();
    terminal.join();
    expect_kept_as_late_answer();
}

// A connection read aside at the time-out on which nothing has come yet when
// the next sale is sent is left to end on its own: the answer the terminal
// then writes on it is kept as a late one, and the next sale gets its own.
TEST_F(ReferenceFault, ALateConnectionStillSilentAtTheNextSendIsKept) {
    const std::string frame = signed_reply(body);
    const std::string second_body = "{\"reference\":\"S-2\",\"status\":\"APPROVED\"}";
    HandTerminal terminal;
    terminal.play([&](HandTerminal& t) {
        const int fd = t.take_request().empty() ? -1 : t.connect_reply();
        // The second request is out: the library has settled its late reads.
        const bool second = !t.take_request().empty();
        if (fd >= 0) answer_and_close(fd, frame);
        if (second) t.reply(signed_reply(second_body));
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-1\"}", 300), 0);
    EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_UNKNOWN);
    ASSERT_EQ(QOR_SetReplyReference(L"S-2"), 0);
    ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-2\"}", 5000), 0);
    EXPECT_EQ(narrow(QOR_WaitForResponse()), second_body);
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_REPLIED);
    terminal.join();
    expect_kept_as_late_answer();
}

// A cancel from another thread at every moment of the send, a few
// microseconds apart: once the wait has returned, the request is either not
// sent or unknown, never still in flight.
TEST_F(ReferenceFault, ACancelDuringTheSendNeverLeavesTheRequestInFlight) {
    std::atomic<bool> stopping{false};
    HandTerminal terminal;
    terminal.play([&stopping](HandTerminal& t) {
        while (!stopping) {
            if (t.request_waiting(20ms)) t.take_request();
        }
    });
    HostThread canceller;
    for (int attempt = 0; attempt < 300; ++attempt) {
        const auto delay = std::chrono::microseconds(attempt % 150 * 2);
        auto cancelled = canceller.run([delay] {
            std::this_thread::sleep_for(delay);  // the cancel's moment in the send
            QOR_CancelWaitingPosTerminal();
        });
        ASSERT_EQ(QOR_SetReplyReference(L"S-1"), 0);
        ASSERT_EQ(QOR_SendDataByIp(L"{\"reference\":\"S-1\"}", 20), 0);
        EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
        const int outcome = QOR_GetLastOutcome();
        cancelled.wait();
        if (outcome == QOR_OUTCOME_IN_FLIGHT) {
            ADD_FAILURE() << "attempt " << attempt << ": a cancel " << delay.count()
                          << " us after the send began left the request in flight after its wait";
            break;
        }
    }
    stopping = true;
    terminal.join();
}

}  // namespace
}  // namespace reliability
