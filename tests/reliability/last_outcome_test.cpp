// What QOR_GetLastOutcome says after each way a sale can end, through the
// exports over real loopback sockets: the terminal cannot have a request
// that was refused or stopped before its first byte (2), may have acted on
// one written and then left without a reply (3), and its reply was either
// delivered (1) or rejected (4).

#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "exports_fixture.h"
#include "ip_test_support.h"
#include "temp_dir.h"

namespace reliability {
namespace {

class LastOutcome : public ExportsTest {
protected:
    void log_into_scratch() { ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.path.string()).c_str()), 0); }
    bool await_logged(const std::string& text, std::chrono::milliseconds bound = 5s) {
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            for (const auto& line : log_lines(logs.path)) {
                if (line.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    qor_test::TempDir logs{"qor-last-outcome-logs-"};
};

TEST_F(LastOutcome, InFlightUntilItsOutcomeWhichReleaseKeeps) {
    HandTerminal terminal;
    init_ip();
    terminal.answer_next(signed_reply("{\"sale\":1}"));
    ASSERT_EQ(QOR_SendDataByIp(L"{\"sale\":1}", 5000), 0);
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_IN_FLIGHT);
    EXPECT_EQ(narrow(QOR_WaitForResponse()), "{\"sale\":1}");
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_REPLIED);
    terminal.join();
    // Release keeps what became of the last request.
    QOR_ReleaseIpConnection();
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_REPLIED);
}

// One sale per way it can end on a single thread: what the terminal did, the
// code the host reads, and the outcome.
TEST_F(LastOutcome, EachEndingOfASaleHasItsOutcome) {
    const struct {
        const char* name;
        // The terminal's part; none: nothing listens on port 9002.
        std::function<void(HandTerminal&, const std::string& reply)> script;
        int timeout_ms;
        int code;
        int outcome;
    } cases[] = {
        {"reply delivered",
         [](HandTerminal& t, const std::string& reply) {
             if (!t.take_request().empty()) t.reply(reply);
         },
         5000, 0, QOR_OUTCOME_REPLIED},
        {"reply fails its check",
         [](HandTerminal& t, const std::string&) {
             if (!t.take_request().empty()) t.reply("@0123456789ABCDEF0123456789ABCDEF{\"sale\":1}");
         },
         5000, QOR_INVALID_HASH, QOR_OUTCOME_REJECTED},
        {"written, then a time-out", [](HandTerminal& t, const std::string&) { t.take_request(); }, 200, 0,
         QOR_OUTCOME_UNKNOWN},
        {"nobody takes the request", nullptr, 5000, QOR_OPEN_SOCKET_ERROR, QOR_OUTCOME_NOT_SENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        init_ip();
        std::unique_ptr<HandTerminal> terminal;
        if (c.script) {
            terminal = std::make_unique<HandTerminal>();
            const std::string reply = signed_reply("{\"sale\":1}");
            terminal->play([&c, reply](HandTerminal& t) { c.script(t, reply); });
        }
        const Outcome outcome = transact("{\"sale\":1}", c.timeout_ms);
        if (terminal) terminal->join();
        EXPECT_EQ(outcome.code, c.code) << outcome.message;
        EXPECT_EQ(QOR_GetLastOutcome(), c.outcome);
        QOR_ReleaseIpConnection();
    }
}

// A cancel before the request's first byte leaves a request the terminal
// cannot have; one after it, a request it may have acted on.
TEST_F(LastOutcome, ACancelBeforeTheFirstByteIsNotSentAndAfterItUnknown) {
    init_ip();
    log_into_scratch();
    {
        ip_test::StalledRequestPort port;
        auto sender = std::async(std::launch::async, [] { return QOR_SendDataByIp(L"{\"sale\":1}", 3000); });
        ASSERT_TRUE(await_logged("Connecting to "));
        EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
        EXPECT_EQ(sender.get(), 0);
        EXPECT_EQ(port.drain_and_read(500ms), "");
        EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_NOT_SENT);
    }
    HandTerminal terminal;
    std::promise<void> cancelled;
    auto cancelled_future = cancelled.get_future().share();
    terminal.play([cancelled_future](HandTerminal& t) {
        t.take_request();
        cancelled_future.wait_for(10s);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"sale\":2}", 10000), 0);  // written when it returns
    auto till = std::async(std::launch::async, [] { return narrow(QOR_WaitForResponse()); });
    ASSERT_TRUE(await_logged("Waiting data from IP"));
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    EXPECT_EQ(till.get(), "");
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_UNKNOWN);
    cancelled.set_value();
    terminal.join();
}

// A send refused while another thread's request is in flight is the refusing
// thread's own: it reads "not sent", the till's thread still reads its
// request in flight and then its reply.
TEST_F(LastOutcome, ARefusedSendIsTheRefusingThreadsOwn) {
    HandTerminal terminal;
    init_ip();
    std::promise<void> refused;
    auto refused_future = refused.get_future().share();
    const std::string reply = signed_reply("{\"sale\":1}");
    terminal.play([refused_future, reply](HandTerminal& t) {
        if (t.take_request().empty()) return;
        refused_future.wait_for(10s);
        t.reply(reply);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"sale\":1}", 5000), 0);
    std::thread([] {
        EXPECT_EQ(QOR_SendDataByIp(L"{\"sale\":2}", 5000), -1);
        EXPECT_EQ(QOR_GetErrorCode(), QOR_TRANSACTION_IN_FLIGHT_ERROR);
        EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_NOT_SENT);
        EXPECT_EQ(QOR_SendDataByIp(L"", 5000), -1);
        EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_NOT_SENT);
    }).join();
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_IN_FLIGHT);
    refused.set_value();
    EXPECT_EQ(narrow(QOR_WaitForResponse()), "{\"sale\":1}");
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_REPLIED);
    terminal.join();
}

}  // namespace
}  // namespace reliability

namespace reliability {
namespace {

// A till that names its sale's reference gets that sale's reply although the
// terminal first answers another sale, finds that other answer among the
// late ones, once, and reads "replied"; the next sale, without a reference,
// takes the first verified reply as before.
TEST_F(LastOutcome, ANamedReferenceSetsAnotherSalesAnswerAsideForTheTill) {
    HandTerminal terminal;
    init_ip();
    const std::string other = "{\"sale\":\"REF-1\",\"status\":\"APPROVED\"}";
    const std::string own = "{\"sale\":\"REF-2\",\"status\":\"APPROVED\"}";
    terminal.play([&](HandTerminal& t) {
        if (t.take_request().empty()) return;
        t.reply(signed_reply(other));
        t.reply(signed_reply(own));
        if (t.take_request().empty()) return;
        t.reply(signed_reply(other));
    });
    EXPECT_EQ(narrow(QOR_TakeLateReply()), "");
    ASSERT_EQ(QOR_SetReplyReference(L"REF-2"), 0);
    const Outcome outcome = transact("{\"sale\":\"REF-2\"}", 5000);
    EXPECT_EQ(outcome.reply, own);
    EXPECT_EQ(outcome.code, 0) << outcome.message;
    EXPECT_EQ(QOR_GetLastOutcome(), QOR_OUTCOME_REPLIED);
    EXPECT_EQ(narrow(QOR_TakeLateReply()), other);
    EXPECT_EQ(narrow(QOR_TakeLateReply()), "");

    const Outcome next = transact("{\"sale\":\"REF-3\"}", 5000);
    EXPECT_EQ(next.reply, other);
    terminal.join();
}

}  // namespace
}  // namespace reliability
