// Each outcome the host reads belongs to its own request and its own thread,
// through the exports over real loopback sockets: a cancel clears only the
// transaction it was called for and leaves a reply already taken; a wait
// called while another thread's send is still connecting waits for that
// request; another thread's failing calls never reach what the waiting thread
// reads; Release, Init and an address change never wait out a connect.

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "connector/bounds.h"
#include "eventually.h"
#include "exports_fixture.h"
#include "ip/pos_ip_address_connector.h"
#include "ip_test_support.h"
#include "shortened_bounds.h"
#include "temp_dir.h"
#include "terminals.h"

namespace reliability {
namespace {

class OutcomeOwnership : public ExportsTest {
protected:
    // Logging into a scratch directory, so a test can see how far a
    // transaction has come.
    void log_into_scratch() { ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.path.string()).c_str()), 0); }
    bool logged_line_ending_with(const std::string& end) { return has_line_ending_with(log_lines(logs.path), end); }
    bool logged_line_starting_with(const std::string& start) {
        for (const auto& line : log_lines(logs.path)) {
            if (line.find(start) != std::string::npos) return true;
        }
        return false;
    }
    // Waits until a log line holds `text`; false after `bound`.
    bool await_logged(const std::string& text, std::chrono::milliseconds bound = 5s) {
        return qor_test::eventually([&] { return logged_line_starting_with(text); }, bound, 5ms);
    }

    qor_test::TempDir logs{"qor-outcome-logs-"};
};

// Keeps the calling thread and the threads it starts on one core, where the
// interleavings that lose an outcome are most frequent; restored afterwards.
class OneCore {
public:
    OneCore() {
        have_previous = sched_getaffinity(0, sizeof previous, &previous) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (have_previous && CPU_ISSET(cpu, &previous)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (have_previous) sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCore() {
        if (have_previous) sched_setaffinity(0, sizeof previous, &previous);
    }

private:
    cpu_set_t previous{};
    bool have_previous = false;
};

// A cancel's clean-up runs after the wait it ended has returned. The host's
// next sale, sent right then from the waiting thread, is not its to clear:
// that sale's reply must reach its wait, round after round.
TEST_F(OutcomeOwnership, ACancelNeverClearsTheSaleSentRightAfterIt) {
    OneCore one_core;
    HandTerminal terminal;
    init_ip();
    constexpr int rounds = 25;
    terminal.play([](HandTerminal& t) {
        for (int round = 0; round < rounds; ++round) {
            if (t.take_request().empty()) return;  // the cancelled sale: no answer
            if (t.take_request().empty()) return;  // the next sale: answered
            const int fd = t.connect_reply();
            if (fd < 0) return;
            HandTerminal::send_all(fd, signed_reply("{\"sale\":" + std::to_string(round) + "}"));
            close(fd);
        }
    });
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(QOR_SendDataByIp(L"{\"cancelled\":1}", 10000), 0);
        std::promise<void> waiting;
        auto till = std::async(std::launch::async, [&waiting] {
            waiting.set_value();
            QOR_WaitForResponse();
            // The next sale goes out the moment the cancelled wait returns.
            EXPECT_EQ(QOR_SendDataByIp(L"{\"next\":1}", 10000), 0);
            const auto started = Clock::now();
            return outcome_of(narrow(QOR_WaitForResponse()), started);
        });
        waiting.get_future().wait();
        // The cancel comes while the cancelled sale's wait runs.
        ASSERT_TRUE(qor_test::eventually([] { return qor::PosIpAddressConnector::is_job_still_running(); }, 5s));
        EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
        const Outcome next = till.get();
        EXPECT_EQ(next.reply, "{\"sale\":" + std::to_string(round) + "}");
        EXPECT_EQ(next.code, 0) << next.message;
    }
    terminal.join();
}

// The terminal wrote its whole signed reply and keeps the connection open;
// the wait has taken it ("Received data: ") when the cancel comes. The reply
// ends as it would have without the cancel, and stands: the waiting thread
// gets it, and every thread's getters read no error.
TEST_F(OutcomeOwnership, ACancelAfterTheReplyHasBeenTakenLeavesThatReply) {
    const std::string body = "{\"status\":\"APPROVED\",\"kept\":\"open\"}";
    HandTerminal terminal;
    init_ip();
    log_into_scratch();
    std::promise<void> cancelled;
    auto cancelled_future = cancelled.get_future().share();
    terminal.play([&](HandTerminal& t) {
        if (t.take_request().empty()) return;
        const int fd = t.connect_reply();
        if (fd < 0) return;
        HandTerminal::send_all(fd, signed_reply(body));
        cancelled_future.wait_for(10s);  // held open until after the cancel
        HandTerminal::wait_for_close(fd, 5s);
        close(fd);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"sale\":1}", 8000), 0);
    auto till = std::async(std::launch::async, [] {
        const auto started = Clock::now();
        return outcome_of(narrow(QOR_WaitForResponse()), started);
    });
    ASSERT_TRUE(await_logged("Received data: "));
    const auto cancel_started = Clock::now();
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    EXPECT_LT(ms(Clock::now() - cancel_started), 15000);
    cancelled.set_value();
    const Outcome outcome = till.get();
    terminal.join();
    EXPECT_EQ(outcome.reply, body);
    EXPECT_EQ(outcome.code, 0) << outcome.message;
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(narrow(QOR_GetErrorMessage()), "");
}

// A wait called while another thread's send is still connecting waits for
// that request: the reply the terminal sends once it has taken the request
// reaches it. A send stopped before it wrote ends that wait with no error.
TEST_F(OutcomeOwnership, AWaitDuringAnotherThreadsConnectWaitsForThatRequest) {
    const std::string body = "{\"status\":\"APPROVED\",\"slow\":\"connect\"}";
    init_ip();
    log_into_scratch();
    {
        ip_test::StalledRequestPort port;
        auto sender = std::async(std::launch::async, [] { return QOR_SendDataByIp(L"{\"sale\":1}", 3000); });
        ASSERT_TRUE(await_logged("Connecting to "));
        ASSERT_TRUE(ip_test::wait_for_connect_in_handshake(9002, 5s));  // into the hanging handshake
        auto till = std::async(std::launch::async, [] {
            const auto started = Clock::now();
            return outcome_of(narrow(QOR_WaitForResponse()), started);
        });
        EXPECT_EQ(till.wait_for(500ms), std::future_status::timeout) << "the wait returned during the connect";
        // The terminal takes the request at last, then answers on port 9005.
        const std::string request = port.drain_and_read(3000ms);
        EXPECT_NE(request.find("{\"sale\":1}"), std::string::npos);
        EXPECT_EQ(sender.get(), 0);
        const int fd = ip_test::connect_from("127.0.0.1", "127.0.0.1", 9005, 3s);
        ASSERT_GE(fd, 0);
        HandTerminal::send_all(fd, signed_reply(body));
        close(fd);
        const Outcome outcome = till.get();
        EXPECT_EQ(outcome.reply, body);
        EXPECT_EQ(outcome.code, 0) << outcome.message;
    }
    {
        ip_test::StalledRequestPort port;
        auto sender = std::async(std::launch::async, [] { return QOR_SendDataByIp(L"{\"sale\":2}", 3000); });
        ASSERT_TRUE(ip_test::wait_for_connect_in_handshake(9002, 5s));  // still connecting
        auto till = std::async(std::launch::async, [] { return narrow(QOR_WaitForResponse()); });
        EXPECT_EQ(till.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
        EXPECT_EQ(till.wait_for(3s), std::future_status::ready) << "the stopped send left the wait hanging";
        EXPECT_EQ(till.get(), "");
        EXPECT_EQ(sender.get(), 0);
        EXPECT_EQ(QOR_GetErrorCode(), 0);
        EXPECT_EQ(port.drain_and_read(1000ms), "");
    }
}

// While the till transacts, another host thread makes failing calls without
// pause. Every transaction reads the terminal's outcome, never the other
// thread's error; the meddling thread reads its own failures.
TEST_F(OutcomeOwnership, AnotherThreadsFailingCallsNeverReachTheWaitingThread) {
    qor_test::SimulatorThread terminal(qor_test::simulator_options("127.0.0.1", kKey, qor_sim::Mode::normal));
    init_ip();
    const std::string not_a_directory = logs.path.string() + "/file";
    { std::ofstream(not_a_directory) << "x"; }
    std::atomic<bool> stop{false};
    std::atomic<int> own_failures_seen{0};
    std::thread meddler([&] {
        const std::wstring bad_directory = wide(not_a_directory);
        while (!stop) {
            if (QOR_UpdateKey(L"") == -1 && QOR_GetErrorCode() == QOR_INVALID_VALUE_ERROR) ++own_failures_seen;
            if (QOR_SetLogDirectoryPath(bad_directory.c_str()) == -1 && QOR_GetErrorCode() == QOR_LOG_DIRECTORY_ERROR) {
                ++own_failures_seen;
            }
            if (QOR_SendDataByIp(L"", 0) == -1 && QOR_GetErrorCode() == QOR_INVALID_VALUE_ERROR) ++own_failures_seen;
        }
    });
    for (int sale = 0; sale < 40; ++sale) {
        SCOPED_TRACE("sale " + std::to_string(sale));
        const std::string request = "{\"sale\":" + std::to_string(sale) + "}";
        const Outcome outcome = transact(request, 5000);
        EXPECT_NE(outcome.reply.find(std::to_string(sale)), std::string::npos) << outcome.reply;
        EXPECT_EQ(outcome.code, 0) << outcome.message;
        EXPECT_EQ(outcome.message, "");
    }
    stop = true;
    meddler.join();
    EXPECT_GT(own_failures_seen.load(), 0);
}

// Release and Init during a connect that gets no answer abandon the send at
// once, as a cancel does, instead of waiting out the connect bound; an
// address change does not wait at all. Nothing is written afterwards.
TEST_F(OutcomeOwnership, ReleaseInitAndAnAddressChangeNeverWaitOutAConnect) {
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"release", [] { QOR_ReleaseIpConnection(); }},
        {"init", [] { EXPECT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"fault-key"), 0); }},
        {"release of the other kind", [] { QOR_ReleaseUsbConnection(); }},
        {"address change", [] { EXPECT_EQ(QOR_UpdateIpAddress(L"127.0.0.2"), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        init_ip();
        ASSERT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);
        log_into_scratch();
        ip_test::StalledRequestPort port;
        auto sender = std::async(std::launch::async, [] { return QOR_SendDataByIp(L"{\"sale\":1}", 2000); });
        ASSERT_TRUE(await_logged("Connecting to "));
        ASSERT_TRUE(ip_test::wait_for_connect_in_handshake(9002, 5s));  // into the hanging handshake
        const auto started = Clock::now();
        c.call();
        EXPECT_LT(ms(Clock::now() - started), 2500) << "the call waited for the connect";
        const bool abandons = std::string(c.name) == "release" || std::string(c.name) == "init";
        if (abandons) {
            EXPECT_EQ(sender.wait_for(3s), std::future_status::ready);
            EXPECT_EQ(port.drain_and_read(1000ms), "") << "the abandoned request was written";
        } else {
            // The send keeps going with its own address; the terminal gets it.
            EXPECT_NE(port.drain_and_read(3000ms).find("{\"sale\":1}"), std::string::npos);
        }
        EXPECT_EQ(sender.get(), 0);
        QOR_CancelWaitingPosTerminal();
        QOR_ReleaseUsbConnection();
        QOR_ReleaseIpConnection();
    }
}

}  // namespace
}  // namespace reliability

namespace reliability {
namespace {

// A time-out lasts at least what was asked, also below the timer's 10 ms
// step, and a reply already queued when a short wait begins is read, not
// timed out.
TEST_F(OutcomeOwnership, ATimeOutLastsAtLeastWhatWasAskedAndAQueuedReplyIsRead) {
    HandTerminal terminal;
    init_ip();
    for (const int asked : {1, 5, 9, 15, 25}) {
        SCOPED_TRACE("time-out " + std::to_string(asked) + " ms");
        terminal.play([](HandTerminal& t) { t.take_request(); });  // never answers
        ASSERT_EQ(QOR_SendDataByIp(L"{\"sale\":1}", asked), 0);
        terminal.join();
        const auto started = Clock::now();
        EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        EXPECT_GE(took.count(), asked * 1000) << "the wait ended before its time-out";
        EXPECT_EQ(QOR_GetErrorCode(), 0);
    }
    const std::string body = "{\"status\":\"APPROVED\",\"queued\":1}";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("queued reply, round " + std::to_string(round));
        std::promise<void> answered;
        terminal.play([&](HandTerminal& t) {
            if (t.take_request().empty()) return;
            const int fd = t.connect_reply();
            if (fd >= 0) {
                HandTerminal::send_all(fd, signed_reply(body));
                close(fd);
            }
            answered.set_value();
        });
        ASSERT_EQ(QOR_SendDataByIp(L"{\"sale\":2}", 5), 0);
        // Sent and closed: on loopback the reply is queued once the terminal
        // says so, before the wait begins.
        answered.get_future().wait();
        const Outcome outcome = outcome_of(narrow(QOR_WaitForResponse()), Clock::now());
        terminal.join();
        EXPECT_EQ(outcome.reply, body);
        EXPECT_EQ(outcome.code, 0) << outcome.message;
    }
}

// No peer holds a wait or the memory without end: a reply of 2 MiB is error
// 8 once 1 MiB has come, and a terminal that sends a byte now and then, each
// within the quiet limit, is cut at the time cap (30 s; 3 s here) after its
// first byte.
TEST_F(OutcomeOwnership, AReplyIsCutAtOneMebibyteAndAtTheTimeCapAfterItsFirstByte) {
    HandTerminal terminal;
    init_ip();
    log_into_scratch();
    terminal.play([](HandTerminal& t) {
        if (t.take_request().empty()) return;
        const int fd = t.connect_reply();
        if (fd < 0) return;
        HandTerminal::send_all(fd, std::string(2 * 1024 * 1024, 'x'));
        close(fd);
    });
    const Outcome large = transact("{\"sale\":1}", 5000);
    terminal.join();
    EXPECT_EQ(large.reply, "");
    EXPECT_EQ(large.code, QOR_INVALID_HASH) << large.message;
    EXPECT_TRUE(logged_line_ending_with("Reply cut at 1048576 bytes."));

    EXPECT_EQ(qor_pos_reply::time_cut_line(), "Reply cut after 30000 ms.");
    const qor_test::ReplyTimeCap cap(3000ms);
    std::atomic<bool> stop{false};
    terminal.play([&stop](HandTerminal& t) {
        if (t.take_request().empty()) return;
        const int fd = t.connect_reply();
        if (fd < 0) return;
        const auto give_up = Clock::now() + 45s;
        while (!stop && Clock::now() < give_up && HandTerminal::send_all(fd, "x")) {
            // A byte a second, well within the 2 s quiet limit: the peer of the case.
            std::this_thread::sleep_for(1000ms);
        }
        close(fd);
    });
    const Outcome chatter = transact("{\"sale\":2}", 2000);
    stop = true;
    terminal.join();
    EXPECT_EQ(chatter.code, QOR_INVALID_HASH) << chatter.message;
    EXPECT_GE(chatter.wait_ms, 2900);
    EXPECT_LT(chatter.wait_ms, 8000);
    EXPECT_TRUE(logged_line_ending_with("Reply cut after 3000 ms."));
}

}  // namespace
}  // namespace reliability
