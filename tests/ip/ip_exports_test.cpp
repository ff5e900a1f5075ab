// Whole IP transactions through the exported functions, against the terminal
// simulator (or a hand-driven reply connection) over real loopback sockets,
// IPv4 and the full-form IPv6 loopback. Log lines are read back from the log
// files the exports write.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ip/pos_ip_address_connector.h"
#include "eventually.h"
#include "ip_test_support.h"
#include "qor_pos_sdk.h"

namespace ip_test {
namespace {

// The tests give the same key to the library through connect() and to the simulated terminal, so a
// signature made on one side checks out on the other unless a mode spoils it.
const std::string KEY = "exports-test-key";
const std::string REQUEST = "{\"type\":\"sale\",\"amount\":1250,\"currency\":\"EUR\"}";
constexpr std::uint16_t REPLY_PORT = 9005;
// The parentheses matter: they pick the count-and-character constructor and give forty equals
// signs. Braces would pick the initializer list and give two characters, 40 taken as a code and
// then '='.
const std::string DIVIDER(40, '=');

struct Family {
    const char* name;
    std::string terminal;  // the terminal's loopback address, as the host gives it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Family's namespace.
// Without it a failing parameterised test would show the parameter as raw bytes instead of its
// name.
void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

const Family IPV4{"IPv4", "127.0.0.1"};
// Written out in full because the compressed form is not interchangeable here: the failure table
// below expects "fe80::1" to be refused as an invalid address, while this spelling gets as far as
// connecting.
const Family IPV6{"IPv6", "0:0:0:0:0:0:0:1"};

class IpExportsTest : public ::testing::Test {
protected:
    // Runs even after a fatal assertion, so the next test starts without a connection. Some tests
    // end with an error still recorded, such as code 4 for the taken port, so this also demands
    // that a release sets the code back to 0. Tests that release by themselves release twice.
    void TearDown() override {
        QOR_ReleaseIpConnection();
        EXPECT_EQ(QOR_GetErrorCode(), 0);
    }

    // Init with the address and key, then attach the log directory.
    void connect(const std::string& address) {
        ASSERT_EQ(QOR_InitIpConnection(wide(address).c_str(), wide(KEY).c_str()), 0);
        ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.path).c_str()), 0);
    }

    int send(const std::string& request, int timeout_ms) { return QOR_SendDataByIp(wide(request).c_str(), timeout_ms); }

    // Blocks until the wait ends. A time-out, a failure and a cancel all give the empty text, so
    // tests tell them apart by the error code and the log lines.
    static std::string wait() { return narrow(QOR_WaitForResponse()); }
    static std::string error_message() { return narrow(QOR_GetErrorMessage()); }

    // Every logged text, in order, without its time stamp.
    std::vector<std::string> log_lines() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(logs.path)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());  // hourly names sort by time
        std::vector<std::string> lines;
        for (const auto& file : files) {
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                // "YYYY-MM-DD HH:MM:SS: " comes first.
                lines.push_back(line.size() >= 21 ? line.substr(21) : line);
            }
        }
        return lines;
    }

    // Compares whole lines, so a text that is merely part of a longer line does not count; use
    // logged_starting_with for lines with a variable tail.
    bool logged(const std::string& text) const {
        const auto lines = log_lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test that does not search the rest of the line.
    std::size_t logged_starting_with(const std::string& prefix) const {
        std::size_t count = 0;
        for (const auto& line : log_lines()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }

    // GoogleTest builds a new fixture for each test, so lines never mix between tests. Loops
    // inside one test do share the directory, and their counts span the rounds unless it is
    // emptied.
    TempDir logs;
};

// Runs QOR_WaitForResponse on a thread of its own and keeps what it returned.
class BackgroundWait {
public:
    BackgroundWait()
        : thread([this] {
              reply = narrow(QOR_WaitForResponse());
              done = true;
          }) {}
    // Joins when a fatal assertion skipped join(), since destroying a joinable thread ends the
    // process. It blocks until the wait itself ends, which can take the full time-out of the send.
    ~BackgroundWait() {
        if (thread.joinable()) thread.join();
    }
    // May be called once: a second call would join a thread that is no longer joinable, and that
    // throws.
    std::string join() {
        thread.join();
        return reply;
    }
    std::atomic<bool> done{false};

private:
    // Not guarded by a lock; the thread writes it and join() reads it after the thread has ended.
    std::string reply;
    // Has to stay the last member. Members are initialised in the order they are declared, so the
    // flag and the reply exist before the thread starts writing to them.
    std::thread thread;
};

// Takes WithParamInterface rather than TestWithParam because the fixture already derives from
// ::testing::Test, and a second Test base would make it ambiguous.
class IpExportsFamilyTest : public IpExportsTest, public ::testing::WithParamInterface<Family> {};

// The name becomes the end of the test's name, as in Loopback/IpExportsFamilyTest.(test)/IPv4, so
// it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Loopback, IpExportsFamilyTest, ::testing::Values(IPV4, IPV6),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(IpExportsFamilyTest, WholeTransactionLogsEachStepAndSendsExactlyTheFrame) {
    const Family& family = GetParam();
    SimulatorThread terminal(simulator_options(family.terminal, KEY, qor_sim::Mode::normal));
    connect(family.terminal);

    ASSERT_EQ(send(REQUEST, 3000), 0);
    const std::string reply = wait();
    ASSERT_TRUE(terminal.simulator().wait_for_finished(1, 5s));
    const std::string sent = terminal.simulator().exchanges().at(0).reply;

    const std::string frame = sign(REQUEST, KEY);
    EXPECT_EQ(terminal.frames(), std::vector<std::string>{frame});
    EXPECT_TRUE(terminal.simulator().exchanges().at(0).signature_valid);
    EXPECT_EQ(reply, sent.substr(33));
    EXPECT_NE(reply.find("\"status\":\"APPROVED\""), std::string::npos);
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(error_message(), "");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               DIVIDER,
                               "Connecting to " + family.terminal,
                               "Write data: " + frame,
                               "Waiting data from IP: " + family.terminal + " (timeout: 3000 ms).",
                               "Received data: " + sent,
                           }));
}

TEST_P(IpExportsFamilyTest, NoAnswerEndsAtTheTimeOutAndTheNextSendGoesOutAtOnce) {
    const Family& family = GetParam();
    SimulatorThread terminal(simulator_options(family.terminal, KEY, qor_sim::Mode::never));
    connect(family.terminal);

    ASSERT_EQ(send(REQUEST, 500), 0);
    const auto started = Clock::now();
    EXPECT_EQ(wait(), "");
    const auto elapsed = Clock::now() - started;
    EXPECT_GE(ms(elapsed), 450);
    EXPECT_LT(ms(elapsed), 3000);
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(error_message(), "");
    EXPECT_EQ(log_lines().back(), "Operation timeout!");

    ASSERT_EQ(send("{\"again\":true}", 500), 0);
    EXPECT_TRUE(terminal.simulator().wait_for_finished(2, 5s));
    EXPECT_EQ(terminal.frames().at(1), sign("{\"again\":true}", KEY));
    EXPECT_FALSE(logged("Job is already running."));
    EXPECT_EQ(wait(), "");
    EXPECT_EQ(logged_starting_with("Operation timeout!"), 2u);
}

TEST_P(IpExportsFamilyTest, ForeignPeerIsRefusedWhileTheTerminalsReplyGetsThrough) {
    const Family& family = GetParam();
    auto options = simulator_options(family.terminal, KEY, qor_sim::Mode::normal);
    options.delay_ms = 400;  // the foreign connection comes first
    SimulatorThread terminal(options);
    connect(family.terminal);
    ASSERT_EQ(send(REQUEST, 5000), 0);

    std::atomic<bool> foreign_closed{false};
    std::thread intruder([&] {
        // An IPv6 wait listens on both families: an IPv4 peer shows as mapped.
        const int fd = connect_from("127.0.0.2", "127.0.0.1", REPLY_PORT, 5s);
        if (fd < 0) return;
        send_text(fd, sign("{\"status\":\"FORGED\"}", KEY));
        foreign_closed = wait_for_peer_close(fd, 3s);
        close(fd);
    });
    const std::string reply = wait();
    intruder.join();

    EXPECT_TRUE(foreign_closed);
    EXPECT_NE(reply.find("\"status\":\"APPROVED\""), std::string::npos);
    EXPECT_EQ(reply.find("FORGED"), std::string::npos);
    const std::string peer = family.terminal == IPV4.terminal ? "127.0.0.2" : "::ffff:127.0.0.2";
    EXPECT_TRUE(logged("Refused reply connection from " + peer));
    EXPECT_EQ(logged_starting_with("Received data: "), 1u);
    EXPECT_EQ(QOR_GetErrorCode(), 0);
}

TEST_F(IpExportsTest, LongReplyArrivesInSeveralReadsAndWhole) {
    SimulatorThread terminal(simulator_options("127.0.0.1", KEY, qor_sim::Mode::chunked));
    connect("127.0.0.1");
    ASSERT_EQ(send(REQUEST, 3000), 0);
    const std::string reply = wait();
    ASSERT_TRUE(terminal.simulator().wait_for_finished(1, 5s));
    EXPECT_EQ(reply, terminal.simulator().exchanges().at(0).reply.substr(33));
    EXPECT_GT(reply.size(), 3072u);
    EXPECT_GE(logged_starting_with("Received data: "), 2u);
}

TEST_F(IpExportsTest, ReplyThatStartsBeforeTheTimeOutAndEndsAfterItIsDelivered) {
    auto options = simulator_options("127.0.0.1", KEY, qor_sim::Mode::chunked);
    options.delay_ms = 300;
    options.chunk_gap_ms = 250;
    options.long_reply_size = 4000;  // four pieces: the last one about 1050 ms in
    SimulatorThread terminal(options);
    connect("127.0.0.1");
    ASSERT_EQ(send(REQUEST, 600), 0);
    const auto started = Clock::now();
    const std::string reply = wait();
    EXPECT_GT(ms(Clock::now() - started), 600);
    ASSERT_TRUE(terminal.simulator().wait_for_finished(1, 5s));
    EXPECT_EQ(reply, terminal.simulator().exchanges().at(0).reply.substr(33));
    EXPECT_FALSE(logged("Operation timeout!"));
    EXPECT_EQ(QOR_GetErrorCode(), 0);
}

TEST_F(IpExportsTest, TerminalThatConnectsButSendsNothingEndsAtTheTimeOutWithoutSpinning) {
    for (const auto mode : {qor_sim::Mode::close_without_data, qor_sim::Mode::silent}) {
        SCOPED_TRACE(qor_sim::mode_name(mode));
        SimulatorThread terminal(simulator_options("127.0.0.1", KEY, mode));
        connect("127.0.0.1");
        ASSERT_EQ(send(REQUEST, 1000), 0);
        const auto started = Clock::now();
        BackgroundWait waiting;
        ASSERT_TRUE(terminal.simulator().wait_for(
            [](const auto& exchanges) { return !exchanges.empty() && exchanges[0].reply_connected; }, 5s));
        const auto cpu_before = process_cpu_time();
        EXPECT_EQ(waiting.join(), "");
        const auto elapsed = Clock::now() - started;
        const auto cpu = process_cpu_time() - cpu_before;

        EXPECT_GE(ms(elapsed), 950);
        EXPECT_LT(ms(elapsed), 4000);
        // A loop spinning on reads of nothing would burn nearly the whole second.
        EXPECT_LT(ms(cpu), 400);
        EXPECT_EQ(QOR_GetErrorCode(), 0);
        EXPECT_EQ(log_lines().back(), "Operation timeout!");
        EXPECT_FALSE(logged("Unable to read data. (Error Code: 6)"));
        EXPECT_EQ(logged_starting_with("Received data: "), 0u);
        QOR_ReleaseIpConnection();
    }
}

TEST_F(IpExportsTest, ReplyPortAlreadyTakenFailsWithTheBindMessageAndNoTimeOutFollows) {
    PortHolder holder(AF_INET, REPLY_PORT);
    ASSERT_TRUE(holder.ok());
    SimulatorThread terminal(simulator_options("127.0.0.1", KEY, qor_sim::Mode::never));
    connect("127.0.0.1");
    ASSERT_EQ(send(REQUEST, 300), 0);
    EXPECT_EQ(wait(), "");
    const std::string message =
        "Connection error. The required host IP & port are being used by other service. [bind() = -1]";
    EXPECT_EQ(QOR_GetErrorCode(), 4);
    EXPECT_EQ(error_message(), message);
    // Nothing of the job is left (no timer either): no time-out can follow.
    qor::PosIpAddressConnector::wait_for_job_end(5s);
    EXPECT_FALSE(qor::PosIpAddressConnector::is_job_still_running());
    const std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), message + " (Error Code: 4)");
    EXPECT_EQ(lines[lines.size() - 2], "bind(): Address already in use");
    EXPECT_FALSE(logged("Operation timeout!"));
}

TEST_F(IpExportsTest, SendFailuresAreReportedWithTheirCodeMessageAndLogLines) {
    const struct {
        std::string address;
        int code;
        std::string message;
        bool connects;      // logs "Connecting to"
        std::string cause;  // the system's cause, logged before the error's line
    } cases[] = {
        {"1.2.3", 7, "Invalid IP address: 1.2.3", false, ""},
        {"fe80::1", 7, "Invalid IP address: fe80::1", false, ""},
        {"192.168.001.010", 4, "Connection error. Please check your IP address again. [inet_pton() = 0]", true, ""},
        {"127.0.0.1", 4, "Connection error. Target device cannot be reached. [connect() = -1]", true,
         "connect(): Connection refused"},
        {"0:0:0:0:0:0:0:1", 4, "Connection error. Target device cannot be reached. [connect() = -1]", true,
         "connect(): Connection refused"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.address);
        connect(entry.address);  // nothing listens on port 9002
        ASSERT_EQ(send(REQUEST, 1000), 0);
        EXPECT_EQ(QOR_GetErrorCode(), entry.code);
        EXPECT_EQ(error_message(), entry.message);
        const auto started = Clock::now();
        EXPECT_EQ(wait(), "");
        EXPECT_LT(ms(Clock::now() - started), 1500);
        std::vector<std::string> expected{DIVIDER};
        if (entry.connects) expected.push_back("Connecting to " + entry.address);
        if (!entry.cause.empty()) expected.push_back(entry.cause);
        expected.push_back(entry.message + " (Error Code: " + std::to_string(entry.code) + ")");
        EXPECT_EQ(log_lines(), expected);
        QOR_ReleaseIpConnection();
        std::filesystem::remove_all(logs.path);
        std::filesystem::create_directory(logs.path);
    }
}

TEST_F(IpExportsTest, ReplyWithAWrongHashFailsWithCode8) {
    SimulatorThread terminal(simulator_options("127.0.0.1", KEY, qor_sim::Mode::wrong_signature));
    connect("127.0.0.1");
    ASSERT_EQ(send(REQUEST, 3000), 0);
    EXPECT_EQ(wait(), "");
    EXPECT_EQ(QOR_GetErrorCode(), 8);
    EXPECT_EQ(error_message(), "Invalid hash.");
    EXPECT_EQ(log_lines().back(), "Invalid hash. (Error Code: 8)");
    QOR_ReleaseIpConnection();
}

TEST_F(IpExportsTest, StatusAndXmlRepliesPassUnchecked) {
    const struct {
        qor_sim::Mode mode;
        std::string reply;
    } cases[] = {
        {qor_sim::Mode::ok, "OK"},
        {qor_sim::Mode::ttm_connected, "TTM:CONNECTED"},
        {qor_sim::Mode::xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply><status>APPROVED</status></reply>"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(qor_sim::mode_name(entry.mode));
        SimulatorThread terminal(simulator_options("127.0.0.1", KEY, entry.mode));
        connect("127.0.0.1");
        ASSERT_EQ(send(REQUEST, 3000), 0);
        EXPECT_EQ(wait(), entry.reply);
        EXPECT_EQ(QOR_GetErrorCode(), 0);
        QOR_ReleaseIpConnection();
    }
}

TEST_F(IpExportsTest, CancelFromASecondThreadEndsTheWaitForTheConnectionOrTheRead) {
    for (const auto mode : {qor_sim::Mode::never, qor_sim::Mode::silent}) {
        SCOPED_TRACE(qor_sim::mode_name(mode));
        SimulatorThread terminal(simulator_options("127.0.0.1", KEY, mode));
        connect("127.0.0.1");
        ASSERT_EQ(send(REQUEST, 20000), 0);
        BackgroundWait waiting;
        if (mode == qor_sim::Mode::silent) {
            // Connected and silent: the wait is reading.
            ASSERT_TRUE(terminal.simulator().wait_for(
                [](const auto& exchanges) { return !exchanges.empty() && exchanges[0].reply_connected; }, 5s));
        } else {
            // No connection comes: the wait is waiting for it.
            ASSERT_TRUE(qor_test::eventually([] { return qor::PosIpAddressConnector::is_job_still_running(); }, 5s));
        }
        const auto started = Clock::now();
        EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
        EXPECT_LT(ms(Clock::now() - started), 2000);
        EXPECT_EQ(waiting.join(), "");
        EXPECT_EQ(QOR_GetErrorCode(), 0);
        const auto lines = log_lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], DIVIDER);
        EXPECT_EQ(lines.back(), "Cancel waiting POS terminal...");
        EXPECT_FALSE(logged("Operation timeout!"));
        QOR_ReleaseIpConnection();
    }
}

TEST_F(IpExportsTest, ReleaseOrInitWhileAWaitRunsEndsTheWaitFirst) {
    for (const bool init_again : {false, true}) {
        SCOPED_TRACE(init_again ? "Init" : "Release");
        SimulatorThread terminal(simulator_options("127.0.0.1", KEY, qor_sim::Mode::never));
        connect("127.0.0.1");
        ASSERT_EQ(send(REQUEST, 20000), 0);
        BackgroundWait waiting;
        ASSERT_TRUE(qor_test::eventually([] { return qor::PosIpAddressConnector::is_job_still_running(); }, 5s));
        const auto started = Clock::now();
        if (init_again) {
            ASSERT_EQ(QOR_InitIpConnection(wide("127.0.0.1").c_str(), wide(KEY).c_str()), 0);
        } else {
            QOR_ReleaseIpConnection();
        }
        EXPECT_LT(ms(Clock::now() - started), 2000);
        EXPECT_EQ(waiting.join(), "");
        EXPECT_EQ(QOR_GetErrorCode(), 0);
        if (init_again) {
            // The new connector sends at once.
            ASSERT_EQ(send("{\"next\":1}", 300), 0);
            EXPECT_TRUE(terminal.simulator().wait_for_finished(2, 5s));
            EXPECT_EQ(QOR_GetErrorCode(), 0);
            EXPECT_EQ(wait(), "");
        }
        QOR_ReleaseIpConnection();
    }
}

// A cancel while the send is still connecting stops it before anything is
// written: the cancel returns once the send has ended, the send records no
// error, the wait returns the empty text at once, and the terminal, once it
// accepts again, gets no request. The next transaction goes through.
TEST_F(IpExportsTest, CancelDuringTheConnectStopsTheSendBeforeAnythingIsWritten) {
    connect("127.0.0.1");
    {
        StalledRequestPort port;
        std::atomic<int> send_result{-2};
        std::thread sender([&send_result] { send_result = QOR_SendDataByIp(wide(REQUEST).c_str(), 5000); });
        ASSERT_TRUE(qor_test::eventually([this] { return logged_starting_with("Connecting to ") > 0; }, 5s, 10ms));
        ASSERT_TRUE(wait_for_connect_in_handshake(9002, 5s));  // into the hanging handshake
        const auto started = Clock::now();
        EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
        EXPECT_LT(ms(Clock::now() - started), 2000);
        // The cancel returned only once the connector's send had ended.
        EXPECT_FALSE(qor::PosIpAddressConnector::is_send_in_progress());
        sender.join();
        EXPECT_EQ(send_result, 0);
        EXPECT_EQ(QOR_GetErrorCode(), 0);
        const auto wait_started = Clock::now();
        EXPECT_EQ(wait(), "");
        EXPECT_LT(ms(Clock::now() - wait_started), 1000);
        // A connect still under way would complete now and write its frame.
        EXPECT_EQ(port.drain_and_read(1500ms), "");
    }
    EXPECT_TRUE(logged("Send cancelled before the request was written."));
    EXPECT_TRUE(logged("Cancel waiting POS terminal..."));
    EXPECT_EQ(logged_starting_with("Write data: "), 0u);
    EXPECT_EQ(logged_starting_with("Waiting data from IP: "), 0u);

    SimulatorThread terminal(simulator_options("127.0.0.1", KEY, qor_sim::Mode::ok));
    ASSERT_EQ(send(REQUEST, 3000), 0);
    EXPECT_EQ(wait(), "OK");
    EXPECT_EQ(QOR_GetErrorCode(), 0);
}

}  // namespace
}  // namespace ip_test
