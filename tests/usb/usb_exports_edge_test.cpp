// Transactions at the edges in time, through the C interface: a reply that
// begins just before the time-out, one that begins just after it, and a
// terminal that never stops writing status lines before the request.
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "usb_exports_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::TerminalStandIn;
using usb_test::UsbExportsTest;
using usb_test::wide;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 1000;

struct TimedReply {
    std::wstring reply;
    // When the terminal wrote the first chunk, counted from the wait's start.
    std::chrono::milliseconds first_chunk_at;
};

class UsbExportsEdgeTest : public UsbExportsTest {
protected:
    // Sends, and has the terminal answer with `chunks`, 100 ms apart, the
    // first `first_chunk_at` after the host began to wait.
    TimedReply transact_with_reply_at(const std::vector<std::string>& chunks,
                                      std::chrono::milliseconds first_chunk_at) {
        std::promise<Clock::time_point> wait_start;
        std::shared_future<Clock::time_point> wait_started = wait_start.get_future().share();
        std::atomic<Clock::rep> sent_at{0};
        terminal->play([&, chunks, first_chunk_at](TerminalStandIn& t) {
            if (t.receive(5000ms).empty()) return;
            const Clock::time_point start = wait_started.get();
            std::this_thread::sleep_until(start + first_chunk_at);
            sent_at = (Clock::now() - start).count();
            t.send_in_chunks(chunks, 100ms);
        });
        EXPECT_EQ(QOR_SendDataByUsb(L"sale", kTimeoutMs), 0);
        wait_start.set_value(Clock::now());
        TimedReply result{QOR_WaitForResponse(), 0ms};
        terminal->join();
        result.first_chunk_at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(sent_at.load()));
        return result;
    }

    std::size_t timeouts_logged() const {
        std::size_t n = 0;
        for (const std::string& line : log_lines()) n += line == "Operation timeout!";
        return n;
    }
};

// Returns once the send on another thread has set up the port and so is in
// its drain (it drains before it writes).
void wait_until_the_send_drains(const TerminalStandIn& terminal) {
    ASSERT_TRUE(usb_test::wait_until_port_is_set_up(terminal, 10s));
    ASSERT_TRUE(qor::PosUsbConnector::is_send_in_progress());
}

std::vector<std::string> four_chunks(const std::string& reply) {
    const std::size_t quarter = (reply.size() + 3) / 4;
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < reply.size(); at += quarter) chunks.push_back(reply.substr(at, quarter));
    return chunks;
}

TEST_F(UsbExportsEdgeTest, AReplyBegunJustBeforeTheTimeOutIsReadWholeAndDelivered) {
    const std::string body = R"({"result":"approved","auth":"0815","amount":"42.00"})";
    const auto chunks = four_chunks(qor_test::sign(body, kKey));
    ASSERT_EQ(chunks.size(), 4u);
    for (const auto first_chunk_at : {800ms, 900ms, 950ms}) {
        const std::size_t timeouts_before = timeouts_logged();
        const TimedReply got = transact_with_reply_at(chunks, first_chunk_at);
        // The time-out counts from the reading thread's start, a little after
        // the wait's: a chunk written before 1 s was on the line in time.
        if (got.first_chunk_at >= std::chrono::milliseconds(kTimeoutMs)) {
            ADD_FAILURE() << "the stand-in wrote its first chunk only " << got.first_chunk_at.count()
                          << " ms into the wait (meant: " << first_chunk_at.count() << " ms)";
            continue;
        }
        EXPECT_EQ(got.reply, wide(body)) << first_chunk_at.count();
        EXPECT_EQ(QOR_GetErrorCode(), 0) << first_chunk_at.count();
        EXPECT_EQ(timeouts_logged(), timeouts_before) << first_chunk_at.count();
    }
}

TEST_F(UsbExportsEdgeTest, AReplyBegunAfterTheTimeOutIsATimeOutAndIsNotTheNextReply) {
    const std::string late = qor_test::sign(R"({"result":"approved","late":true})", kKey);
    // After the time-out, yet inside the read window that is running then.
    const TimedReply got = transact_with_reply_at(four_chunks(late), 1150ms);
    EXPECT_EQ(got.reply, L"");
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_UNKNOWN);
    EXPECT_EQ(timeouts_logged(), 1u);

    // The late bytes are drained before the next request, not taken as its reply.
    answer_with({"OK"});
    EXPECT_EQ(transact("status", 1500), L"OK");
    EXPECT_EQ(QOR_GetErrorCode(), 0);
}

TEST_F(UsbExportsEdgeTest, AChatteringTerminalHoldsTheSendNoLongerThanTheDrainBound) {
    std::atomic<bool> stop{false};
    terminal->play([&stop](TerminalStandIn& t) { usb_test::chatter_until_request(t, stop, 10s); });
    const auto start = Clock::now();
    EXPECT_EQ(QOR_SendDataByUsb(L"sale", 1000), 0);
    const auto took = Clock::now() - start;
    terminal->join();

    EXPECT_GE(took, 1900ms);  // the drain went on while the terminal wrote
    EXPECT_LT(took, 4000ms);
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(terminal->received(), std::vector<std::string>{qor_test::sign("sale", kKey)});
    EXPECT_TRUE(logged("Drain stopped after 2000 ms: the terminal kept sending."));
    EXPECT_EQ(log_lines_starting_with("Write data: ").size(), 1u);
}

TEST_F(UsbExportsEdgeTest, ACancelDuringTheDrainReturnsPromptlyAndNothingIsWritten) {
    std::atomic<bool> stop{false};
    terminal->play([&stop](TerminalStandIn& t) { usb_test::chatter_until_request(t, stop, 10s); });
    auto send = std::async(std::launch::async, [] { return QOR_SendDataByUsb(L"sale", 1000); });
    wait_until_the_send_drains(*terminal);

    const auto start = Clock::now();
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    // The cancel returns once the send has returned, within a read window or
    // so: well before the drain's own bound would have ended it.
    EXPECT_LT(Clock::now() - start, 1200ms);
    // The future is told only after the send's thread has come back from it.
    EXPECT_EQ(send.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(send.get(), 0);
    // Nothing is in flight: the wait returns the empty text at once.
    const auto wait_start = Clock::now();
    EXPECT_EQ(std::wstring(QOR_WaitForResponse()), L"");
    EXPECT_LT(Clock::now() - wait_start, 500ms);
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    // Stopped before its first byte: the terminal cannot have it.
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_NOT_SENT);

    // The send has returned: no request can be written any more. None was,
    // read by the terminal or still on the line.
    stop = true;
    terminal->join();
    EXPECT_TRUE(terminal->received().empty());
    EXPECT_EQ(terminal->waiting_for_terminal(), 0u);
    EXPECT_TRUE(logged("Cancel waiting POS terminal..."));
    EXPECT_TRUE(logged("Send cancelled before the request was written."));
    EXPECT_TRUE(log_lines_starting_with("Write data: ").empty());

    answer_with({"OK"});
    EXPECT_EQ(transact("after the cancel", 1500), L"OK");
}

TEST_F(UsbExportsEdgeTest, AReleaseDuringTheDrainWaitsNoLongerThanTheBound) {
    std::atomic<bool> stop{false};
    terminal->play([&stop](TerminalStandIn& t) { usb_test::chatter_until_request(t, stop, 10s); });
    auto send = std::async(std::launch::async, [] { return QOR_SendDataByUsb(L"sale", 1000); });
    wait_until_the_send_drains(*terminal);

    const auto start = Clock::now();
    QOR_ReleaseUsbConnection();
    EXPECT_LT(Clock::now() - start, 3500ms);
    EXPECT_EQ(send.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(send.get(), 0);
    stop = true;
    terminal->join();
    EXPECT_FALSE(qor::PosUsbConnector::is_job_still_running());
    EXPECT_FALSE(qor::PosUsbConnector::is_send_in_progress());
}

TEST_F(UsbExportsEdgeTest, AReplyOverOneMebibyteIsErrorEightAndItsRestIsNotTheNextReply) {
    const std::string huge = qor_test::sign("{" + std::string(2 * 1048576, 'x') + "}", kKey);
    terminal->play([&huge](TerminalStandIn& t) {
        if (t.receive(5000ms).empty()) return;
        t.send(huge);  // blocks once the library stops reading
        if (t.receive(10000ms).empty()) return;
        t.send("OK");
    });
    EXPECT_EQ(transact("sale", 5000), L"");
    EXPECT_EQ(QOR_GetErrorCode(), 8);
    EXPECT_EQ(error_message(), L"Invalid hash.");
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_REJECTED);
    EXPECT_TRUE(logged("Reply cut at 1048576 bytes."));

    EXPECT_EQ(transact("status", 5000), L"OK");
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    terminal->join();
    EXPECT_EQ(log_lines_starting_with("Drained before the request: ").size(), 1u);
}

}  // namespace
