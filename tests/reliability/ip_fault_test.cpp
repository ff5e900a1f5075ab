// A terminal that misbehaves over IP, through the exports: it hangs up in
// the middle of a reply, connects and never writes, answers after the
// time-out, sends megabytes, or cannot be answered at all because another
// process holds the reply port. Each ends the wait with its own outcome
// within a bound, and the next transaction goes through as if nothing had
// happened.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "exports_fixture.h"
#include "ip/pos_ip_address_connector.h"
#include "scratch_directory.h"
#include "terminals.h"

namespace reliability {
namespace {

// User plus system CPU time of the whole process.
long long process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

class IpTerminalFaults : public ExportsTest {
protected:
    // A well-behaved answer to the next request, then the transaction: the
    // library is whole again after a fault.
    void expect_next_transaction_answered(HandTerminal& terminal) {
        const std::string body = "{\"after\":\"fault\"}";
        terminal.play([body](HandTerminal& t) {
            if (t.take_request().empty()) return;
            const int reply = t.connect_reply();
            ASSERT_GE(reply, 0);
            HandTerminal::send_all(reply, signed_reply(body));
            close(reply);
        });
        const Outcome next = transact("{\"next\":1}", 5000);
        terminal.join();
        EXPECT_EQ(next.reply, body);
        EXPECT_EQ(next.code, 0) << next.message;
    }
};

struct TerminalFault {
    const char* name;
    int timeout_ms;
    // The terminal's side, given the signed reply it would send.
    std::function<void(HandTerminal&, const std::string&)> play;
    std::string expected_reply;  // "<body>" stands for the whole body
    int expected_code;
    std::string expected_message;
    long long min_wait_ms;
    long long max_wait_ms;
};

const std::string kBody = "{\"status\":\"APPROVED\",\"amount\":\"12.50\"}";

std::string megabytes_body() {
    std::string body = "{\"journal\":\"";
    while (body.size() < 4 * 1024 * 1024) body += "0123456789abcdef";
    return body + "\"}";
}

TEST_F(IpTerminalFaults, EachMisbehaviourEndsTheWaitWithItsOwnOutcome) {
    const std::string big = megabytes_body();
    const std::vector<TerminalFault> faults = {
        {"hangs up in the middle of the reply", 5000,
         [](HandTerminal& t, const std::string& reply) {
             const int fd = t.connect_reply();
             HandTerminal::send_all(fd, reply.substr(0, reply.size() - 12));
             close(fd);
         },
         "", 8, "Invalid hash.", 0, 3000},
        {"resets the connection in the middle of the reply", 5000,
         [](HandTerminal& t, const std::string& reply) {
             const int fd = t.connect_reply();
             HandTerminal::send_all(fd, reply.substr(0, reply.size() - 12));
             std::this_thread::sleep_for(300ms);  // read by the library before the reset
             HandTerminal::reset(fd);
         },
         "", 8, "Invalid hash.", 0, 3000},
        {"connects and never writes", 400,
         [](HandTerminal& t, const std::string&) {
             const int fd = t.connect_reply();
             // The library hangs up at its time-out.
             EXPECT_TRUE(HandTerminal::wait_for_close(fd, 10s));
             close(fd);
         },
         "", 0, "", 350, 3000},
        {"answers once, after the time-out", 300,
         [](HandTerminal& t, const std::string& reply) {
             std::this_thread::sleep_for(800ms);
             // One attempt only: nobody listens any more.
             const int fd = t.connect_reply(0ms);
             EXPECT_LT(fd, 0) << "the library still listened after its time-out";
             if (fd >= 0) {
                 HandTerminal::send_all(fd, reply);
                 close(fd);
             }
         },
         "", 0, "", 250, 3000},
        {"sends a reply of several megabytes", 5000,
         [](HandTerminal& t, const std::string& reply) {
             const int fd = t.connect_reply();
             EXPECT_TRUE(HandTerminal::send_all(fd, reply));
             close(fd);
         },
         "<body>", 0, "", 0, 60000},
    };
    HandTerminal terminal;
    init_ip();
    for (const TerminalFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const std::string body = fault.expected_reply == "<body>" ? big : kBody;
        const std::string reply = signed_reply(body);
        terminal.play([&fault, reply](HandTerminal& t) {
            if (t.take_request().empty()) return;
            fault.play(t, reply);
        });
        const long long cpu_before = process_cpu_ms();
        const Outcome outcome = transact("{\"fault\":1}", fault.timeout_ms);
        const long long cpu_used = process_cpu_ms() - cpu_before;
        terminal.join();
        EXPECT_EQ(outcome.reply.size(), fault.expected_reply == "<body>" ? big.size() : 0u);
        EXPECT_TRUE(outcome.reply == (fault.expected_reply == "<body>" ? big : fault.expected_reply));
        EXPECT_EQ(outcome.code, fault.expected_code);
        EXPECT_EQ(outcome.message, fault.expected_message);
        EXPECT_GE(outcome.wait_ms, fault.min_wait_ms);
        EXPECT_LE(outcome.wait_ms, fault.max_wait_ms);
        if (fault.timeout_ms < 1000) {
            // Waiting on a silent or absent terminal costs next to no CPU.
            EXPECT_LT(cpu_used, outcome.wait_ms / 2 + 50) << "the wait spun";
        }
        expect_next_transaction_answered(terminal);
    }
}

// A reply cut off before its body ("{") is neither a status reply nor
// signed: it fails the check (8, not a silent drop that looks like a
// time-out), and the request is over, so the next send goes out.
TEST_F(IpTerminalFaults, AReplyCutOffBeforeItsBodyFailsTheCheckAndTheNextSendGoesOut) {
    HandTerminal terminal;
    init_ip();
    terminal.play([](HandTerminal& t) {
        if (t.take_request().empty()) return;
        const int fd = t.connect_reply();
        HandTerminal::send_all(fd, signed_reply(kBody).substr(0, 20));
        close(fd);
    });
    const Outcome cut = transact("{\"cut\":1}", 5000);
    terminal.join();
    EXPECT_EQ(cut.reply, "");
    EXPECT_EQ(cut.code, 8);
    EXPECT_EQ(cut.message, "Invalid hash.");
    EXPECT_LT(cut.wait_ms, 3000);
    expect_next_transaction_answered(terminal);
}

TEST_F(IpTerminalFaults, ReplyPortHeldByAnotherProcessIsAConnectionErrorAndNoTimeOutFollows) {
    ScratchDirectory logs;
    HandTerminal terminal;
    init_ip();
    ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.path.string()).c_str()), 0);
    {
        ChildProcess holder("/proc/self/exe", {"--hold-port", "9005"}, "holding port");
        terminal.play([](HandTerminal& t) { t.take_request(); });
        const Outcome held = transact("{\"held\":1}", 300);
        terminal.join();
        EXPECT_EQ(held.reply, "");
        EXPECT_EQ(held.code, 4);
        EXPECT_EQ(held.message.rfind("Connection error. The required host IP & port are being used by other "
                                     "service. [bind() = ",
                                     0),
                  0u)
            << held.message;
        EXPECT_LT(held.wait_ms, 2000);
        // Past the time-out: it was disposed of with the failed wait.
        std::this_thread::sleep_for(600ms);
        EXPECT_FALSE(has_line_ending_with(log_lines(logs.path), "Operation timeout!"));
        EXPECT_EQ(QOR_GetErrorCode(), 4);
    }
    // The port is free again once the other process has gone.
    expect_next_transaction_answered(terminal);
}

// A cancel that comes the moment the wait has begun, while the wait is
// still being set up, ends it: the cancel export must not wait for the
// time-out, nor the wait run until it.
TEST_F(IpTerminalFaults, ACancelAsSoonAsTheWaitBeginsEndsIt) {
    InProcessTerminal never(terminal_options("127.0.0.1", kKey, qor_sim::Mode::never));
    init_ip();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(QOR_SendDataByIp(L"{\"cancel\":\"early\"}", 10000), 0);
        std::promise<long long> cancel_took;
        std::thread canceller([&cancel_took] {
            const auto give_up = Clock::now() + 5s;
            while (!qor::PosIpAddressConnector::is_job_still_running() && Clock::now() < give_up)
                std::this_thread::yield();
            const auto started = Clock::now();
            QOR_CancelWaitingPosTerminal();
            cancel_took.set_value(ms(Clock::now() - started));
        });
        const auto started = Clock::now();
        const std::string reply = narrow(QOR_WaitForResponse());
        const long long waited = ms(Clock::now() - started);
        canceller.join();
        EXPECT_EQ(reply, "");
        EXPECT_LT(waited, 3000) << "the wait ran on towards its 10 s time-out";
        EXPECT_LT(cancel_took.get_future().get(), 3000) << "the cancel waited for the time-out";
    }
}

}  // namespace
}  // namespace reliability
