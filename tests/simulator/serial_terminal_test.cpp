// The simulator's terminal on a real pseudo-terminal: the test holds the
// slave side as the host's serial port would and talks to the terminal,
// which runs on the master side on a thread of its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_recorder.h"
#include "recording_stream.h"
#include "request_record.h"
#include "serial_terminal.h"
#include "simulator_messages.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string KEY = "shop-key";

// A pseudo-terminal with the terminal serving its master side until the
// object goes away.
class TerminalOnPty {
public:
    explicit TerminalOnPty(qor_sim::Options options, qor_sim::RecordFile* record = nullptr)
        : stop(eventfd(0, EFD_CLOEXEC)) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("posix_openpt");
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) throw std::runtime_error("open slave");
        termios settings{};
        tcgetattr(slave, &settings);
        cfmakeraw(&settings);
        tcsetattr(slave, TCSANOW, &settings);
        terminal = std::make_unique<qor_sim::SerialTerminal>(options, log, master, "/dev/ttyUSB0", record);
        worker = std::thread([this] { line_worked = terminal->serve(stop); });
    }
    ~TerminalOnPty() {
        finish();
        if (slave >= 0) close(slave);
        close(master);
        close(stop);
    }
    // Stops the terminal and waits for it; how long serve() took to return.
    milliseconds finish() {
        const auto asked = Clock::now();
        if (worker.joinable()) {
            (void)eventfd_write(stop, 1);
            worker.join();
        }
        return std::chrono::duration_cast<milliseconds>(Clock::now() - asked);
    }

    void host_writes(const std::string& bytes) const {
        ASSERT_EQ(write(slave, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What arrives until the line has been quiet for `quiet` after the first
    // byte (or nothing within `limit`), as the bursts that came.
    std::vector<std::string> host_reads(milliseconds quiet = milliseconds(400),
                                        milliseconds limit = milliseconds(5000)) const {
        std::vector<std::string> bursts;
        const auto give_up = Clock::now() + limit;
        auto last = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            const auto wait = bursts.empty() ? give_up - now : quiet - (now - last);
            if (wait <= Clock::duration::zero()) return bursts;
            pollfd entry{slave, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(std::chrono::duration_cast<milliseconds>(wait).count()) + 1) <= 0)
                continue;
            char buffer[4096];
            const ssize_t count = read(slave, buffer, sizeof buffer);
            if (count <= 0) return bursts;
            // Bytes within 50 ms of the previous ones belong to the same burst.
            if (bursts.empty() || Clock::now() - last > milliseconds(50)) bursts.emplace_back();
            bursts.back().append(buffer, static_cast<std::size_t>(count));
            last = Clock::now();
        }
    }
    static std::string joined(const std::vector<std::string>& bursts) {
        std::string all;
        for (const auto& burst : bursts) all += burst;
        return all;
    }
    void unplug() {
        close(slave);
        slave = -1;
    }
    bool serve_result() const { return line_worked; }  // after finish()
    std::string log_text() const {
        std::string text;
        for (const std::string& entry : lines.all()) text += entry + "\n";
        return text;
    }
    // Waits for the terminal to log a line that starts with "[simulator] " and `text`.
    bool logged(const std::string& text, milliseconds bound = milliseconds(5000)) const {
        return lines.wait_for("[simulator] " + text, bound);
    }

private:
    int master = -1;
    int slave = -1;
    int stop;
    qor_test::LineRecorder lines;
    qor_test::RecordingStream log{lines};
    std::unique_ptr<qor_sim::SerialTerminal> terminal;
    std::thread worker;
    bool line_worked = false;
};

qor_sim::Options options_for(qor_sim::Mode mode) {
    qor_sim::Options options;
    options.key = KEY;
    options.mode = mode;
    options.quiet_ms = 100;
    return options;
}

TEST(SerialTerminal, AnswersEachModeOnTheLine) {
    const std::string request = R"({"type":"sale","amount":1250})";
    const std::string approved = qor_sim::sign(
        R"({"status":"APPROVED","signature":"valid","amount":1250,"request":"{\"type\":\"sale\",\"amount\":1250}"})",
        KEY);
    const struct {
        qor_sim::Mode mode;
        std::string reply;
    } cases[] = {
        {qor_sim::Mode::normal, approved},
        // Same body, signed with another key.
        {qor_sim::Mode::wrong_signature,
         "@" + qor_sim::checksum(approved.substr(33), KEY + "-wrong") + approved.substr(33)},
        {qor_sim::Mode::ok, "OK"},
        {qor_sim::Mode::ttm_connected, "TTM:CONNECTED"},
        {qor_sim::Mode::xml, qor_sim::reply_for(qor_sim::Mode::xml, {}, options_for(qor_sim::Mode::xml))},
        {qor_sim::Mode::never, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(qor_sim::mode_name(entry.mode));
        TerminalOnPty line(options_for(entry.mode));
        line.host_writes(qor_sim::sign(request, KEY));
        const auto bursts = line.host_reads(milliseconds(400), milliseconds(entry.reply.empty() ? 800 : 5000));
        EXPECT_EQ(TerminalOnPty::joined(bursts), entry.reply);
        line.finish();
        EXPECT_NE(
            line.log_text().find("received on /dev/ttyUSB0: " + qor_sim::sign(request, KEY) + " (signature valid)"),
            std::string::npos)
            << line.log_text();
    }
}

TEST(SerialTerminal, ARequestEndsOnlyWhenTheLineIsQuiet) {
    // Pieces closer together than the quiet time make one request; the
    // terminal then serves the next one on the same line.
    TerminalOnPty line(options_for(qor_sim::Mode::normal));
    const std::string frame = qor_sim::sign(R"({"amount":700})", KEY);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The pauses are the scenario: a host that writes its frame in pieces.
        line.host_writes(frame.substr(0, 10));
        std::this_thread::sleep_for(milliseconds(30));
        line.host_writes(frame.substr(10, 20));
        std::this_thread::sleep_for(milliseconds(30));
        line.host_writes(frame.substr(30));
        const std::string reply = TerminalOnPty::joined(line.host_reads());
        EXPECT_EQ(reply,
                  qor_sim::sign(
                      R"({"status":"APPROVED","signature":"valid","amount":700,"request":"{\"amount\":700}"})", KEY));
    }
    line.finish();
    EXPECT_EQ(line.serve_result(), true);
}

TEST(SerialTerminal, ChunkedReplyComesInPiecesWithGapsAndWhole) {
    qor_sim::Options options = options_for(qor_sim::Mode::chunked);
    options.chunk_gap_ms = 150;
    TerminalOnPty line(options);
    const std::string request = R"({"amount":5})";
    line.host_writes(qor_sim::sign(request, KEY));
    const auto bursts = line.host_reads(milliseconds(400));
    EXPECT_EQ(TerminalOnPty::joined(bursts), qor_sim::reply_for(qor_sim::Mode::chunked, {request, true}, options));
    // 8000 bytes in pieces of 1000: several bursts, each at most a piece.
    EXPECT_GE(bursts.size(), 4u);
    for (const auto& burst : bursts) EXPECT_LE(burst.size(), options.chunk_size);
}

TEST(SerialTerminal, DelayHoldsTheReplyBackAndAStopEndsItEarly) {
    qor_sim::Options options = options_for(qor_sim::Mode::ok);
    options.delay_ms = 400;
    {
        TerminalOnPty line(options);
        line.host_writes(qor_sim::sign("{}", KEY));
        const auto sent = Clock::now();
        EXPECT_EQ(TerminalOnPty::joined(line.host_reads()), "OK");
        // The request ends after the quiet time, then the delay runs.
        EXPECT_GE(Clock::now() - sent, milliseconds(options.delay_ms + options.quiet_ms));
    }
    options.delay_ms = 60000;
    TerminalOnPty line(options);
    line.host_writes(qor_sim::sign("{}", KEY));
    ASSERT_TRUE(line.logged("received on /dev/ttyUSB0: "));  // inside the delay now
    EXPECT_LT(line.finish(), milliseconds(5000));
    EXPECT_TRUE(line.serve_result());
}

// On the line a late answer is the reply written after --late-ms, a paused
// one comes in two halves and a repeated one twice; each request gets its
// record line once its answer is over.
TEST(SerialTerminal, LatePausedAndRepeatedRepliesTakeTheirTimeAndAreRecorded) {
    qor_test::TempDir directory("qor-serial-record-");
    const std::string path = directory.file("terminal.jsonl");
    qor_sim::RecordFile record(path);
    ASSERT_TRUE(record.ok());
    qor_sim::Options options = options_for(qor_sim::Mode::normal);
    options.mode_cycle = {qor_sim::Mode::late, qor_sim::Mode::pause, qor_sim::Mode::twice};
    options.late_ms = 500;
    options.pause_ms = 500;
    TerminalOnPty line(options, &record);

    const std::string late_request = R"({"amount":1,"reference":"L-1"})";
    const std::string late_reply = qor_sim::reply_for(qor_sim::Mode::late, {late_request, true}, options);
    line.host_writes(qor_sim::sign(late_request, KEY));
    const auto sent = Clock::now();
    const auto late = line.host_reads(milliseconds(300));
    EXPECT_GE(Clock::now() - sent, milliseconds(options.late_ms + options.quiet_ms));
    EXPECT_EQ(late, std::vector<std::string>{late_reply});
    EXPECT_NE(late_reply.find(R"("reference":"L-1")"), std::string::npos);

    const std::string paused_request = R"({"amount":2,"reference":"P-2"})";
    const std::string paused_reply = qor_sim::reply_for(qor_sim::Mode::pause, {paused_request, true}, options);
    line.host_writes(qor_sim::sign(paused_request, KEY));
    const auto halves = line.host_reads(milliseconds(800));
    const std::size_t half = (paused_reply.size() + 1) / 2;
    EXPECT_EQ(halves, (std::vector<std::string>{paused_reply.substr(0, half), paused_reply.substr(half)}));

    const std::string repeated_request = R"({"amount":3})";
    const std::string repeated_reply = qor_sim::reply_for(qor_sim::Mode::twice, {repeated_request, true}, options);
    line.host_writes(qor_sim::sign(repeated_request, KEY));
    EXPECT_EQ(line.host_reads(milliseconds(800)), (std::vector<std::string>{repeated_reply, repeated_reply}));
    line.finish();

    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string text; std::getline(file, text);) lines.push_back(text);
    ASSERT_EQ(lines.size(), 3u);
    for (const char* member : {R"("n":1,)", R"("peer":"/dev/ttyUSB0")", R"("mode":"late")", R"("late":true)",
                               R"("reference":"L-1")", R"("outcome":"replied")", R"("replied_ms":)"}) {
        EXPECT_NE(lines[0].find(member), std::string::npos) << member << "\n" << lines[0];
    }
    for (const char* member : {R"("n":2,)", R"("mode":"pause")", R"("reference":"P-2")", R"("outcome":"replied")"}) {
        EXPECT_NE(lines[1].find(member), std::string::npos) << member << "\n" << lines[1];
    }
    for (const char* member : {R"("n":3,)", R"("mode":"twice")", R"("outcome":"replied")",
                               R"("again_outcome":"replied")", R"("again_ms":)"}) {
        EXPECT_NE(lines[2].find(member), std::string::npos) << member << "\n" << lines[2];
    }
}

TEST(SerialTerminal, AnUnpluggedLineEndsServing) {
    TerminalOnPty line(options_for(qor_sim::Mode::normal));
    line.unplug();  // no slave open any more: the master side hangs up
    ASSERT_TRUE(line.logged("reading /dev/ttyUSB0 failed"));
    line.finish();
    EXPECT_FALSE(line.serve_result());
    EXPECT_NE(line.log_text().find("reading /dev/ttyUSB0 failed"), std::string::npos) << line.log_text();
}

}  // namespace
