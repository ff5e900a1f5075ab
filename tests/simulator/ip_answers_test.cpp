// The simulator's answers over TCP on loopback, as a till meets them: the
// test sends signed requests to port 9002 and listens (or not) on port 9005
// itself, so it sees exactly the connections, bytes, pauses and closes the
// terminal makes, and the record it keeps. Runs in a network namespace of
// its own (fixed ports).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "deadline.h"
#include "simulator_messages.h"
#include "simulator_thread.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

const std::string KEY = "shop-key";

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Writes the signed request on a connection to the terminal and closes it,
// as the library sends.
void send_request(const std::string& request, const std::string& key = KEY) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_in terminal = loopback(9002);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&terminal), sizeof terminal), 0);
    const std::string frame = qor_sim::sign(request, key);
    EXPECT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    close(fd);
}

// What came on one reply connection: the bytes of each read and when.
struct Reading {
    std::vector<std::string> reads;
    std::vector<Clock::time_point> times;
    bool closed = false;  // the terminal closed its side within the bound
    std::string all() const {
        std::string text;
        for (const auto& read : reads) text += read;
        return text;
    }
};

// The till's reply port: listening on 127.0.0.1:9005 while the object lives.
class ReplyPort {
public:
    ReplyPort() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int reuse = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        const sockaddr_in address = loopback(9005);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1:9005");
    }
    ~ReplyPort() { close(fd); }
    ReplyPort(const ReplyPort&) = delete;
    ReplyPort& operator=(const ReplyPort&) = delete;

    // The next reply connection, or -1 when none comes within the bound.
    int accept_within(milliseconds bound) const {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(bound.count())) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Reads until `bytes` have come, or the terminal closes, or the bound.
    static Reading read(int connection, std::size_t bytes, milliseconds bound) {
        Reading reading;
        std::size_t have = 0;
        const auto deadline = Clock::now() + bound;
        while (have < bytes) {
            pollfd entry{connection, POLLIN, 0};
            if (poll(&entry, 1, qor_test::remaining_ms(deadline)) != 1) break;
            char buffer[4096];
            const ssize_t count = ::read(connection, buffer, sizeof buffer);
            if (count <= 0) {
                reading.closed = true;
                break;
            }
            reading.reads.emplace_back(buffer, static_cast<std::size_t>(count));
            reading.times.push_back(Clock::now());
            have += static_cast<std::size_t>(count);
        }
        return reading;
    }
    // Reads until the terminal closes, at most `bound`.
    static Reading read_to_end(int connection, milliseconds bound) {
        return read(connection, static_cast<std::size_t>(-1), bound);
    }

private:
    int fd;
};

qor_sim::Options options_for(qor_sim::Mode mode) { return qor_test::simulator_options("127.0.0.1", KEY, mode); }

qor_sim::Exchange exchange_at(qor_test::SimulatorThread& terminal, std::size_t index) {
    return terminal.simulator().exchanges().at(index);
}

bool has_tried(qor_test::SimulatorThread& terminal, std::size_t index, int attempts) {
    return terminal.simulator().wait_for(
        [index, attempts](const std::vector<qor_sim::Exchange>& exchanges) {
            return exchanges.size() > index && exchanges[index].attempts >= attempts;
        },
        10s);
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// The number after "name": in a record line; -1 when the member is missing.
long long number_in(const std::string& line, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(line, match, std::regex("\"" + name + "\":([0-9]+)"))) return -1;
    return std::stoll(match[1]);
}

// A late answer is sent after the till stopped listening. It tries the reply
// port again until a till listens, and meanwhile the terminal takes and
// answers the next request: both replies then reach that listener, each
// carrying the reference of its own request.
TEST(SimulatorLateAnswer, TriesTheReplyPortUntilATillListensWhileTheNextRequestIsServed) {
    auto options = options_for(qor_sim::Mode::normal);
    options.mode_cycle = {qor_sim::Mode::late, qor_sim::Mode::normal};
    options.late_ms = 200;
    options.retry_gap_ms = 50;
    options.connect_retries = 200;
    qor_test::SimulatorThread terminal(options);
    const auto sent = Clock::now();
    send_request(R"({"amount":100,"reference":"SALE-1"})");
    // Refused twice: no till listens.
    ASSERT_TRUE(has_tried(terminal, 0, 2)) << terminal.log_text();
    EXPECT_GE(Clock::now() - sent, milliseconds(options.late_ms));
    send_request(R"({"amount":200,"reference":"SALE-2"})");
    ASSERT_TRUE(terminal.simulator().wait_for(
        [](const std::vector<qor_sim::Exchange>& exchanges) { return exchanges.size() == 2; }, 10s));
    EXPECT_FALSE(exchange_at(terminal, 0).finished);  // the late answer still waits

    ReplyPort till;
    std::set<std::string> replies;
    for (int connection = 0; connection < 2; ++connection) {
        const int fd = till.accept_within(10s);
        ASSERT_GE(fd, 0) << terminal.log_text();
        const Reading reading = ReplyPort::read_to_end(fd, 10s);
        close(fd);
        EXPECT_TRUE(reading.closed);
        replies.insert(reading.all());
    }
    ASSERT_TRUE(terminal.simulator().wait_for_finished(2, 10s));
    const auto late = exchange_at(terminal, 0);
    const auto prompt = exchange_at(terminal, 1);
    EXPECT_EQ(replies, (std::set<std::string>{late.reply, prompt.reply}));
    EXPECT_NE(late.reply.find(R"("reference":"SALE-1")"), std::string::npos) << late.reply;
    EXPECT_NE(prompt.reply.find(R"("reference":"SALE-2")"), std::string::npos) << prompt.reply;
    EXPECT_EQ(late.mode, qor_sim::Mode::late);
    EXPECT_EQ(late.outcome, qor_sim::outcome::REPLIED);
    EXPECT_GE(late.attempts, 3);  // at least two refused, then taken
    EXPECT_GE(late.connected_ms - late.received_ms, options.late_ms);
    EXPECT_EQ(prompt.mode, qor_sim::Mode::normal);
    EXPECT_EQ(prompt.outcome, qor_sim::outcome::REPLIED);
}

// The reply is written in two halves, and the second comes the pause after
// the first: a till sees the first half and then silence.
TEST(SimulatorPause, ReplyComesInTwoHalvesThePauseApart) {
    auto options = options_for(qor_sim::Mode::pause);
    options.pause_ms = 700;
    qor_test::SimulatorThread terminal(options);
    ReplyPort till;
    send_request(R"({"amount":300,"reference":"P-1"})");
    const int fd = till.accept_within(10s);
    ASSERT_GE(fd, 0) << terminal.log_text();
    const std::string reply = exchange_at(terminal, 0).reply;
    const std::size_t half = (reply.size() + 1) / 2;
    const Reading first = ReplyPort::read(fd, half, 5s);
    const Reading second = ReplyPort::read_to_end(fd, 10s);
    close(fd);
    ASSERT_EQ(first.all(), reply.substr(0, half));  // nothing of the second half yet
    ASSERT_FALSE(second.reads.empty());
    EXPECT_EQ(second.all(), reply.substr(half));
    EXPECT_TRUE(second.closed);
    EXPECT_GE(second.times.front() - first.times.back(), milliseconds(options.pause_ms - 50));
    EXPECT_LT(second.times.front() - first.times.back(), milliseconds(options.pause_ms + 3000));
    // Whole, it is the signed reply with the till's reference.
    EXPECT_EQ(reply.substr(0, 33), "@" + qor_sim::checksum(reply.substr(33), KEY));
    EXPECT_NE(reply.find(R"("reference":"P-1")"), std::string::npos);
    ASSERT_TRUE(terminal.simulator().wait_for_finished(1, 5s));
    EXPECT_EQ(exchange_at(terminal, 0).outcome, qor_sim::outcome::REPLIED);
}

// After the whole reply the connection stays open: until the till closes it,
// or, when the till waits for the terminal's close, until the limit.
TEST(SimulatorKeepOpen, ReplyConnectionStaysOpenUntilTheTillClosesOrTheLimit) {
    const struct {
        const char* name;
        int keep_open_ms;
        bool till_closes;
        const char* closed_by;
    } cases[] = {
        {"the till closes first", 60000, true, "till"},
        {"the limit comes first", 400, false, "terminal"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto options = options_for(qor_sim::Mode::keep_open);
        options.keep_open_ms = entry.keep_open_ms;
        qor_test::SimulatorThread terminal(options);
        ReplyPort till;
        send_request(R"({"amount":400})");
        const int fd = till.accept_within(10s);
        ASSERT_GE(fd, 0) << terminal.log_text();
        const std::string reply = exchange_at(terminal, 0).reply;
        const Reading reading = ReplyPort::read(fd, reply.size(), 5s);
        EXPECT_EQ(reading.all(), reply);
        EXPECT_FALSE(reading.closed);
        const auto replied = Clock::now();
        if (entry.till_closes) {
            // Still open a while after the reply (no end of file), then the
            // till's close ends it.
            EXPECT_FALSE(ReplyPort::read_to_end(fd, 500ms).closed);
            close(fd);
            ASSERT_TRUE(terminal.simulator().wait_for_finished(1, 10s));
        } else {
            EXPECT_TRUE(ReplyPort::read_to_end(fd, 10s).closed);
            EXPECT_GE(Clock::now() - replied, milliseconds(entry.keep_open_ms - 100));
            close(fd);
            ASSERT_TRUE(terminal.simulator().wait_for_finished(1, 10s));
        }
        const auto exchange = exchange_at(terminal, 0);
        EXPECT_EQ(exchange.outcome, qor_sim::outcome::REPLIED);
        EXPECT_EQ(exchange.closed_by, entry.closed_by);
        EXPECT_GE(exchange.closed_ms, exchange.replied_ms);
    }
}

// A terminal that repeats itself: the same reply again, --late-ms after the
// first, on a connection of its own, tried again while refused.
TEST(SimulatorTwice, TheSameReplyComesAgainOnANewConnectionLater) {
    const struct {
        const char* name;
        bool till_listens_again;
        const char* again;
    } cases[] = {
        {"the till still listens", true, qor_sim::outcome::REPLIED},
        {"the till listens no more", false, qor_sim::outcome::REFUSED},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto options = options_for(qor_sim::Mode::twice);
        options.late_ms = 800;  // time enough to close the port after the first reply
        options.connect_retries = 2;
        options.retry_gap_ms = 20;
        qor_test::SimulatorThread terminal(options);
        auto till = std::make_unique<ReplyPort>();
        send_request(R"({"amount":7,"reference":"T-7"})");
        const int first = till->accept_within(10s);
        ASSERT_GE(first, 0) << terminal.log_text();
        const Reading one = ReplyPort::read_to_end(first, 10s);
        close(first);
        const std::string reply = exchange_at(terminal, 0).reply;
        EXPECT_EQ(one.all(), reply);
        if (entry.till_listens_again) {
            const int second = till->accept_within(10s);
            ASSERT_GE(second, 0) << terminal.log_text();
            const Reading two = ReplyPort::read_to_end(second, 10s);
            close(second);
            EXPECT_EQ(two.all(), reply);
            EXPECT_GE(two.times.front() - one.times.back(), milliseconds(options.late_ms - 50));
        } else {
            till.reset();
        }
        ASSERT_TRUE(terminal.simulator().wait_for_finished(1, 10s));
        const auto exchange = exchange_at(terminal, 0);
        EXPECT_EQ(exchange.outcome, qor_sim::outcome::REPLIED);
        EXPECT_EQ(exchange.again_outcome, entry.again);
        EXPECT_EQ(exchange.attempts, entry.till_listens_again ? 2 : 1 + 3);
        EXPECT_EQ(exchange.again_ms != 0, entry.till_listens_again);
    }
}

bool python_is_there() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }

// One JSON line per request, there to read as soon as the request is done
// (the simulator still runs), saying what was done and when.
TEST(SimulatorRecord, OneLinePerRequestSaysWhatWasDoneAndWhen) {
    const struct {
        const char* name;
        qor_sim::Mode mode;
        bool till_listens;
        std::string key;  // the request is signed with it
        std::vector<std::string> members;
        std::vector<std::string> absent;
    } cases[] = {
        {"replied",
         qor_sim::Mode::normal,
         true,
         KEY,
         {R"("n":1,)", R"("peer":"127.0.0.1")", R"("mode":"normal")",
          R"("request":"{\"amount\":1,\"reference\":\"R-1\"}")", R"("signature":"valid")", R"("reference":"R-1")",
          R"("status":"APPROVED")", R"("late":false)", R"("attempts":1)", R"("outcome":"replied")", R"("reply":"@)"},
         {}},
        {"late and refused",
         qor_sim::Mode::late,
         false,
         KEY,
         {R"("mode":"late")", R"("late":true)", R"("attempts":3)", R"("outcome":"refused")", R"("status":"APPROVED")"},
         {"connected_ms", "replied_ms"}},
        {"not answered",
         qor_sim::Mode::never,
         false,
         KEY,
         {R"("mode":"never")", R"("attempts":0)", R"("outcome":"not-answered")"},
         {"connected_ms", "\"reply\"", "\"status\""}},
        {"signed with another key",
         qor_sim::Mode::normal,
         true,
         "other-key",
         {R"("signature":"invalid")", R"("status":"REJECTED")", R"("outcome":"replied")"},
         {}},
    };
    const bool check_json = python_is_there();
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        qor_test::TempDir directory("qor-simulator-record-");
        const std::string path = directory.file("terminal.jsonl");
        auto options = options_for(entry.mode);
        options.record_path = path;
        options.late_ms = 50;
        options.connect_retries = 2;
        options.retry_gap_ms = 20;
        qor_test::SimulatorThread terminal(options);
        std::unique_ptr<ReplyPort> till;
        if (entry.till_listens) till = std::make_unique<ReplyPort>();
        send_request(R"({"amount":1,"reference":"R-1"})", entry.key);
        if (till) {
            const int fd = till->accept_within(10s);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(ReplyPort::read_to_end(fd, 10s).closed);
            close(fd);
        }
        ASSERT_TRUE(terminal.simulator().wait_for_finished(1, 10s));
        const auto lines = lines_of(path);
        ASSERT_EQ(lines.size(), 1u) << terminal.log_text();
        const std::string& line = lines[0];
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
        for (const auto& member : entry.members)
            EXPECT_NE(line.find(member), std::string::npos) << member << "\n" << line;
        for (const auto& member : entry.absent)
            EXPECT_EQ(line.find(member), std::string::npos) << member << "\n" << line;
        // Times in milliseconds of the Unix epoch, in the order they happened.
        const auto now = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        const long long received = number_in(line, "received_ms");
        EXPECT_LE(received, now.count());
        EXPECT_GT(received, now.count() - 60000);
        long long previous = received;
        for (const char* name : {"connected_ms", "replied_ms", "closed_ms"}) {
            const long long time = number_in(line, name);
            if (time < 0) continue;
            EXPECT_GE(time, previous) << name;
            previous = time;
        }
        if (check_json) {
            const std::string command =
                "python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' '" + path + "'";
            EXPECT_EQ(std::system(command.c_str()), 0) << line;
        }
    }
}

// Appended, never truncated: a second run adds its lines to the first's.
TEST(SimulatorRecord, ARunAppendsToTheRecordOfTheLastRun) {
    qor_test::TempDir directory("qor-simulator-record-");
    const std::string path = directory.file("terminal.jsonl");
    for (int run = 1; run <= 2; ++run) {
        auto options = options_for(qor_sim::Mode::never);
        options.record_path = path;
        qor_test::SimulatorThread terminal(options);
        send_request(R"({"run":)" + std::to_string(run) + "}");
        ASSERT_TRUE(terminal.simulator().wait_for_finished(1, 10s));
    }
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"({\"run\":1})"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"({\"run\":2})"), std::string::npos) << lines[1];
}

// The script the simulator's documentation gives, as written there.
std::string documented_check_script() {
    std::ifstream file(QOR_SIMULATOR_DOCUMENT);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t section = text.find("### Checking a till against the record");
    const std::size_t start = text.find("```python\n", section);
    if (section == std::string::npos || start == std::string::npos) return "";
    const std::size_t end = text.find("```\n", start + 10);
    return end == std::string::npos ? "" : text.substr(start + 10, end - start - 10);
}

struct CommandResult {
    int status = -1;
    std::string out;
};

CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (std::size_t count; (count = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, count);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The documented check, run on a real record: a delivered approval, a
// decline and an approval that never reached a till. A journal that books
// them right passes (naming the undelivered one); one that misses the
// approval and books the decline as approved fails, naming both.
TEST(SimulatorRecord, TheDocumentedCheckFindsWhatATillBookedWrongly) {
    if (!python_is_there()) GTEST_SKIP() << "python3 is needed to run the documented check";
    const std::string script = documented_check_script();
    ASSERT_FALSE(script.empty()) << "no python block under the check's heading in " << QOR_SIMULATOR_DOCUMENT;
    qor_test::TempDir directory("qor-simulator-check-");
    const std::string record = directory.file("terminal.jsonl");
    std::ofstream(directory.file("check-till.py")) << script;
    {
        auto options = options_for(qor_sim::Mode::normal);
        options.mode_cycle = {qor_sim::Mode::normal, qor_sim::Mode::normal, qor_sim::Mode::late};
        options.decline_above = 1000;
        options.record_path = record;
        options.late_ms = 0;
        options.connect_retries = 0;
        qor_test::SimulatorThread terminal(options);
        {
            ReplyPort till;
            for (const char* request : {R"({"amount":10,"reference":"A-1"})", R"({"amount":5000,"reference":"A-2"})"}) {
                send_request(request);
                const int fd = till.accept_within(10s);
                ASSERT_GE(fd, 0);
                EXPECT_TRUE(ReplyPort::read_to_end(fd, 10s).closed);
                close(fd);
            }
        }
        send_request(R"({"amount":30,"reference":"A-3"})");  // no till listens any more
        ASSERT_TRUE(terminal.simulator().wait_for_finished(3, 10s));
        ASSERT_EQ(exchange_at(terminal, 2).outcome, qor_sim::outcome::REFUSED);
    }
    const struct {
        const char* name;
        std::string journal;
        int status;
        std::vector<std::string> said;
    } cases[] = {
        {"booked right",
         "{\"reference\":\"A-1\",\"result\":\"approved\"}\n{\"reference\":\"A-2\",\"result\":\"declined\"}\n"
         "{\"reference\":\"A-3\",\"result\":\"unknown\"}\n",
         0,
         {"A-3: approved by the terminal but never delivered"}},
        {"booked wrongly",
         "{\"reference\":\"A-1\",\"result\":\"unknown\"}\n{\"reference\":\"A-2\",\"result\":\"approved\"}\n",
         1,
         {"A-1: booked as unknown, but the terminal delivered its approval (request 1)",
          "A-2: booked as approved, but the terminal delivered no approval of it"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::string journal = directory.file("till-journal.jsonl");
        std::ofstream(journal) << entry.journal;
        const auto result =
            run_command("python3 '" + directory.file("check-till.py") + "' '" + record + "' '" + journal + "' 2>&1");
        EXPECT_EQ(result.status, entry.status) << result.out;
        for (const auto& text : entry.said) EXPECT_NE(result.out.find(text), std::string::npos) << result.out;
    }
}

TEST(SimulatorRecord, AFileThatCannotBeOpenedStopsTheStart) {
    auto options = options_for(qor_sim::Mode::normal);
    options.record_path = "/nonexistent-directory/terminal.jsonl";
    std::ostringstream log;
    qor_sim::TerminalSimulator simulator(options, log);
    std::string error;
    EXPECT_FALSE(simulator.start(error));
    EXPECT_NE(error.find("cannot open the record file /nonexistent-directory/terminal.jsonl"), std::string::npos)
        << error;
}

}  // namespace
