// A terminal that misbehaves over IP, through the exports: it hangs up in
// the middle of a reply, connects and never writes, answers after the
// time-out, sends megabytes, or cannot be answered at all because another
// process holds the reply port. Each ends the wait with its own outcome
// within a bound, and the next transaction goes through as if nothing had
// happened.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shortened_bounds.h"
#include "exports_fixture.h"
#include "ip/bounded_read.h"
#include "ip/pos_ip_address_connector.h"
#include "ip_test_support.h"
#include "temp_dir.h"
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
    std::string expected_reply;
    int expected_code;
    std::string expected_message;
    long long min_wait_ms;
    long long max_wait_ms;
    bool megabytes = false;  // the terminal answers with a body of several megabytes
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
         [](HandTerminal& t, const std::string& reply) { t.reply(reply.substr(0, reply.size() - 12)); }, "", 8,
         "Invalid hash.", 0, 3000},
        {"resets the connection in the middle of the reply", 5000,
         [](HandTerminal& t, const std::string& reply) {
             const int fd = t.connect_reply();
             HandTerminal::send_all(fd, reply.substr(0, reply.size() - 12));
             // Read by the library before the reset.
             EXPECT_TRUE(ip_test::wait_until_peer_took_everything(fd, 5s));
             HandTerminal::reset(fd);
         },
         "", 8, "Invalid hash.", 0, 3000},
        {"connects and never writes", 400,
         [](HandTerminal& t, const std::string&) {
             const int fd = t.connect_reply();
             // The library reads the connection aside at its time-out and
             // hangs up after 3 s with nothing.
             EXPECT_TRUE(HandTerminal::wait_for_close(fd, 10s));
             close(fd);
         },
         "", 0, "", 350, 3000},
        {"answers once, after the time-out", 300,
         [](HandTerminal& t, const std::string& reply) {
             std::this_thread::sleep_for(800ms);  // the terminal of the case answers this late
             // One attempt only: nobody listens any more.
             const int fd = t.connect_reply(0ms);
             EXPECT_LT(fd, 0) << "the library still listened after its time-out";
             if (fd >= 0) {
                 HandTerminal::send_all(fd, reply);
                 close(fd);
             }
         },
         "", 0, "", 250, 3000},
        // Past 1 MiB the library takes no more: a failed check, unchecked,
        // and the connection closed (under the send, unless the socket
        // buffers took it all).
        {"sends a reply of several megabytes", 5000, [](HandTerminal& t, const std::string& reply) { t.reply(reply); },
         "", 8, "Invalid hash.", 0, 60000, true},
    };
    HandTerminal terminal;
    init_ip();
    for (const TerminalFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const std::string body = fault.megabytes ? big : kBody;
        const std::string reply = signed_reply(body);
        terminal.play([&fault, reply](HandTerminal& t) {
            if (t.take_request().empty()) return;
            fault.play(t, reply);
        });
        const long long cpu_before = process_cpu_ms();
        const Outcome outcome = transact("{\"fault\":1}", fault.timeout_ms);
        const long long cpu_used = process_cpu_ms() - cpu_before;
        terminal.join();
        EXPECT_EQ(outcome.reply, fault.expected_reply);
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
        t.reply(signed_reply(kBody).substr(0, 20));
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
    qor_test::TempDir logs{"qor-reliability-"};
    HandTerminal terminal;
    init_ip();
    ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.path.string()).c_str()), 0);
    {
        ChildProcess holder("/proc/self/exe", {"--hold-port", "9005"}, "holding port");
        std::string request = "none yet";
        terminal.play([&request](HandTerminal& t) { request = t.take_request(1500ms); });
        // The listener opens before the request goes out: the send itself
        // fails, and nothing reaches the terminal.
        ASSERT_EQ(QOR_SendDataByIp(L"{\"held\":1}", 300), 0);
        EXPECT_EQ(QOR_GetErrorCode(), 4);
        const auto wait_started = Clock::now();
        const Outcome held = outcome_of(narrow(QOR_WaitForResponse()), wait_started);
        terminal.join();
        EXPECT_EQ(request, "") << "the request went out with no way to receive its reply";
        EXPECT_EQ(held.reply, "");
        EXPECT_EQ(held.code, 4);
        EXPECT_EQ(held.message.rfind("Connection error. The required host IP & port are being used by other "
                                     "service. [bind() = ",
                                     0),
                  0u)
            << held.message;
        EXPECT_LT(held.wait_ms, 2000);
        // Disposed of with the failed wait: nothing of the job is left (no
        // timer either), so no time-out can follow.
        qor::PosIpAddressConnector::wait_for_job_end(5s);
        EXPECT_FALSE(qor::PosIpAddressConnector::is_job_still_running());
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
    qor_test::SimulatorThread never(qor_test::simulator_options("127.0.0.1", kKey, qor_sim::Mode::never));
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

// The terminal answers the moment it has the request, before the host waits:
// the listener is already open, so its one attempt to connect gets through
// and the wait delivers the reply it finds queued.
TEST_F(IpTerminalFaults, AReplyThatComesBeforeTheWaitIsDelivered) {
    HandTerminal terminal;
    init_ip();
    std::atomic<bool> connected{false};
    terminal.play([&connected](HandTerminal& t) {
        if (t.take_request().empty()) return;
        const int fd = t.connect_reply(0ms);  // one attempt, at once
        if (fd < 0) return;
        connected = true;
        HandTerminal::send_all(fd, signed_reply(kBody));
        close(fd);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"early\":1}", 3000), 0);
    terminal.join();  // the reply is out before the wait begins
    EXPECT_TRUE(connected) << "nobody listened for the reply when the request arrived";
    const auto started = Clock::now();
    const Outcome early = outcome_of(narrow(QOR_WaitForResponse()), started);
    EXPECT_EQ(early.reply, kBody);
    EXPECT_EQ(early.code, 0) << early.message;
    expect_next_transaction_answered(terminal);
}

// The listener opens with the send, but the time-out counts from the wait.
TEST_F(IpTerminalFaults, TheTimeOutCountsFromTheStartOfTheWait) {
    HandTerminal terminal;
    init_ip();
    terminal.play([](HandTerminal& t) { t.take_request(); });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"late\":1}", 500), 0);
    terminal.join();
    std::this_thread::sleep_for(800ms);  // longer than the time-out: the gap the case is about
    const auto started = Clock::now();
    const Outcome late = outcome_of(narrow(QOR_WaitForResponse()), started);
    EXPECT_EQ(late.reply, "");
    EXPECT_EQ(late.code, 0);
    EXPECT_GE(late.wait_ms, 450);
    EXPECT_LT(late.wait_ms, 3000);
}

// A listener that no wait has taken goes with a cancel, a release or an
// Init: the port is free again, and the wait that follows returns at once.
TEST_F(IpTerminalFaults, AListenerWithoutAWaitIsClosedByACancelReleaseOrInit) {
    const std::vector<std::pair<const char*, std::function<void()>>> actions = {
        {"cancel", [] { QOR_CancelWaitingPosTerminal(); }},
        {"release", [] { QOR_ReleaseIpConnection(); }},
        {"init", [] { QOR_InitIpConnection(L"127.0.0.1", L"fault-key"); }},
    };
    HandTerminal terminal;
    for (const auto& [name, action] : actions) {
        SCOPED_TRACE(name);
        init_ip();
        std::atomic<int> late_connection{-2};
        terminal.play([](HandTerminal& t) { t.take_request(); });
        ASSERT_EQ(QOR_SendDataByIp(L"{\"left\":1}", 5000), 0);
        terminal.join();
        action();
        terminal.play([&late_connection](HandTerminal& t) { late_connection = t.connect_reply(0ms); });
        terminal.join();
        EXPECT_LT(late_connection, 0) << "the reply port still listened";
        if (late_connection >= 0) close(late_connection);
        const auto started = Clock::now();
        const Outcome after = outcome_of(narrow(QOR_WaitForResponse()), started);
        EXPECT_EQ(after.reply, "");
        EXPECT_EQ(after.code, 0);
        EXPECT_LT(after.wait_ms, 1000);
    }
    init_ip();
    expect_next_transaction_answered(terminal);
}

// A second send while the first request's listener waits for its wait is
// refused with -10005: nothing goes out, and the wait delivers the first
// request's reply.
TEST_F(IpTerminalFaults, ASecondSendBeforeTheWaitLeavesTheFirstRequestAndItsReply) {
    HandTerminal terminal;
    init_ip();
    terminal.play([](HandTerminal& t) { t.take_request(); });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"first\":1}", 3000), 0);
    terminal.join();
    std::string second = "none yet";
    terminal.play([&second](HandTerminal& t) {
        second = t.take_request(700ms);
        const int fd = t.connect_reply(0ms);
        if (fd < 0) return;
        HandTerminal::send_all(fd, signed_reply(kBody));
        close(fd);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"second\":1}", 3000), -1);
    EXPECT_EQ(QOR_GetErrorCode(), QOR_TRANSACTION_IN_FLIGHT_ERROR);
    terminal.join();
    EXPECT_EQ(second, "");
    const auto started = Clock::now();
    const Outcome first = outcome_of(narrow(QOR_WaitForResponse()), started);
    EXPECT_EQ(first.reply, kBody);
    EXPECT_EQ(first.code, 0) << first.message;
}

// A terminal that writes its whole reply and keeps the connection open: after
// the quiet limit (3 s here, well inside the 10 s time-out) what came is
// verified as if the terminal had closed. A reply that fails its check may
// only have paused: it is read on until the time cap (5 s here) and fails
// then.
TEST_F(IpTerminalFaults, AReplyOnAConnectionKeptOpenIsVerifiedAfterTheQuietLimit) {
    const struct {
        const char* name;
        std::string sent;
        std::string reply;
        int code;
        std::string message;
        long long at_least_ms, at_most_ms;
    } cases[] = {
        {"good reply", signed_reply(kBody), kBody, 0, "", 2500, 7000},
        {"bad reply", signed_reply(kBody).substr(0, signed_reply(kBody).size() - 3), "", 8, "Invalid hash.", 4800,
         9000},
    };
    const qor_test::ReplyTimeCap time_cap{std::chrono::milliseconds(5000)};
    HandTerminal terminal;
    init_ip();
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::atomic<bool> closed_by_library{false};
        terminal.play([&entry, &closed_by_library](HandTerminal& t) {
            if (t.take_request().empty()) return;
            const int fd = t.connect_reply();
            HandTerminal::send_all(fd, entry.sent);
            closed_by_library = HandTerminal::wait_for_close(fd, 15s);
            close(fd);
        });
        const Outcome kept_open = transact("{\"kept\":1}", 10000);
        terminal.join();
        EXPECT_EQ(kept_open.reply, entry.reply);
        EXPECT_EQ(kept_open.code, entry.code);
        EXPECT_EQ(kept_open.message, entry.message);
        EXPECT_GE(kept_open.wait_ms, entry.at_least_ms);
        EXPECT_LT(kept_open.wait_ms, entry.at_most_ms) << "the quiet limit is not at most 3 s";
        EXPECT_TRUE(closed_by_library);
    }
}

// The terminal's request port with a tiny receive buffer: a frame of several
// megabytes cannot go out in one send. The script reads some of it and hangs
// up, or reads nothing at all.
class NarrowRequestPort {
public:
    explicit NarrowRequestPort(bool reads_a_little) {
        terminal.play([this, reads_a_little](HandTerminal& t) {
            const int connection = t.accept_request(10s);
            if (connection < 0) return;
            if (reads_a_little) {
                char buffer[4096];
                for (std::size_t taken = 0; taken < 64 * 1024;) {
                    const ssize_t count = read(connection, buffer, sizeof buffer);
                    if (count <= 0) break;
                    taken += static_cast<std::size_t>(count);
                }
                HandTerminal::reset(connection);
            } else {
                // Holds the connection, reading nothing, until the library
                // gives up on it. Only a reset arrives behind the queued
                // bytes: an orderly close would leave them to be sent on.
                pollfd hang_up{connection, POLLRDHUP, 0};
                library_hung_up = poll(&hang_up, 1, 15000) > 0;
                close(connection);
            }
        });
    }
    // Once the script has ended: whether the library dropped the connection
    // of a terminal that read nothing within 15 s of it being stalled.
    bool hung_up() {
        terminal.join();
        return library_hung_up;
    }

private:
    bool library_hung_up = true;
    HandTerminal terminal{"127.0.0.1", 4, 4096};  // last: its script ends before the rest goes
};

// A frame that does not go out whole is an error, never a request in flight.
TEST_F(IpTerminalFaults, ARequestThatCannotBeWrittenWholeFailsTheSend) {
    const std::string request = "{\"journal\":\"" + std::string(8 * 1024 * 1024, 'j') + "\"}";
    const struct {
        const char* name;
        bool reads_a_little;
        long long min_ms;
        long long max_ms;
    } cases[] = {
        {"the terminal hangs up after part of it", true, 0, 5000},
        {"the terminal reads none of it", false, 1900, 8000},  // the write bound, shortened
    };
    EXPECT_EQ(qor_pos_request::write_bound(), 10000ms);
    const qor_test::WriteBound shortened(2000ms);
    init_ip();
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        NarrowRequestPort port(entry.reads_a_little);
        const auto started = Clock::now();
        ASSERT_EQ(QOR_SendDataByIp(wide(request).c_str(), 3000), 0);
        const long long send_ms = ms(Clock::now() - started);
        EXPECT_EQ(QOR_GetErrorCode(), 5);
        EXPECT_EQ(narrow(QOR_GetErrorMessage()), "Unable to write data.");
        EXPECT_GE(send_ms, entry.min_ms);
        EXPECT_LE(send_ms, entry.max_ms);
        const auto wait_started = Clock::now();
        const Outcome after = outcome_of(narrow(QOR_WaitForResponse()), wait_started);
        EXPECT_EQ(after.reply, "");
        EXPECT_EQ(after.code, 5);
        EXPECT_LT(after.wait_ms, 1000);
        EXPECT_TRUE(port.hung_up()) << "the rest of the frame was left to go out";
    }
}

// A connection to port 9005 from `source`, begun without waiting; -1 when
// no socket could be made.
int connect_without_waiting(const char* source) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9005);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(fd);
        return -1;
    }
    (void)connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd entry{fd, POLLOUT, 0};
    (void)poll(&entry, 1, 100);  // queued by now, unless the queue is full
    return fd;
}

// Foreign peers connect to the reply port before the terminal does, and
// before the host waits: the terminal's connection still finds room in the
// queue and its reply is delivered well inside the time-out; every foreign
// connection is closed, and the log names each address once.
TEST_F(IpTerminalFaults, AFloodOfForeignConnectionsCostsNeitherTheReplyNorTheLog) {
    qor_test::TempDir logs{"qor-reliability-"};
    HandTerminal terminal;
    init_ip();
    ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.path.string()).c_str()), 0);
    std::vector<int> foreign;
    std::promise<void> flooded;
    terminal.play([&foreign, &flooded](HandTerminal& t) {
        if (t.take_request().empty()) return;
        for (int i = 0; i < 12; ++i) foreign.push_back(connect_without_waiting("127.0.0.2"));
        flooded.set_value();
        const int fd = t.connect_reply(2s);
        if (fd < 0) return;
        HandTerminal::send_all(fd, signed_reply(kBody));
        close(fd);
    });
    ASSERT_EQ(QOR_SendDataByIp(L"{\"flood\":1}", 900), 0);
    flooded.get_future().wait();
    const auto started = Clock::now();
    const Outcome flood = outcome_of(narrow(QOR_WaitForResponse()), started);
    terminal.join();
    EXPECT_EQ(flood.reply, kBody);
    EXPECT_EQ(flood.code, 0) << flood.message;
    for (const int fd : foreign) {
        EXPECT_TRUE(fd >= 0 && HandTerminal::wait_for_close(fd, 5s)) << "a foreign connection was not refused";
        if (fd >= 0) close(fd);
    }
    const auto lines = log_lines(logs.path);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Refused reply connection from 127.0.0.2") != std::string::npos;
                            }),
              1);
}

}  // namespace
}  // namespace reliability
