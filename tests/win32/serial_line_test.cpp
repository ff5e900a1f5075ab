// The Windows backend of the serial line under Wine, on a pseudo-terminal
// that the prefix has as COM5, with native_peer.py serial as the terminal on
// its other side and the modem lines simulated by the modem-line shim
// (tools/terminal_simulator).

#include "usb/serial_line.h"
#include "usb/serial_line_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "shortened_bounds.h"

namespace s = qor_pos_usb;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr long long kSlackMs = 5000;  // the machine is shared and Wine is slow
constexpr int kDtr = 0x002;           // TIOCM_DTR
constexpr int kRts = 0x004;           // TIOCM_RTS

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

void say(s::SerialLine& line, const std::string& text) {
    ASSERT_EQ(line.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), text.size());
}

// Reads windows until the text ends in a line feed, or for at most five seconds.
std::string read_line(s::SerialLine& line) {
    std::vector<std::uint8_t> bytes;
    const auto start = Clock::now();
    while ((bytes.empty() || bytes.back() != '\n') && ms_since(start) < kSlackMs) line.read(bytes, 3072);
    return std::string(bytes.begin(), bytes.end());
}

// Waits until `count` bytes are waiting on the line (at most five seconds).
bool arrived(s::SerialLine& line, std::size_t count) {
    return qor_test::eventually([&] { return line.available() >= count; }, milliseconds(kSlackMs)) &&
           line.available() == count;
}

// The simulated modem lines after the last modem request, or -1 when none was made.
int modem_lines() {
    const char* log = std::getenv("QOR_MODEM_LOG");
    if (log == nullptr) return -1;
    std::ifstream in(std::string("Z:") + log);
    int lines = -1;
    for (std::string request; in >> request;) {
        int bits = 0;
        in >> bits >> lines;
    }
    return lines;
}

// Sets DTR through a handle of our own, outside the line under test.
void set_dtr_directly(bool raised) {
    HANDLE port = ::CreateFileW(L"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << ::GetLastError();
    EXPECT_TRUE(::EscapeCommFunction(port, raised ? SETDTR : CLRDTR));
    ::CloseHandle(port);
}

class SerialLineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_THROW(line.open("COM5")); }
    s::SerialLine line;
};

TEST_F(SerialLineTest, OpensAt115200EightNoneOneWithoutFlowControl) {
    EXPECT_TRUE(line.is_open());
    say(line, "settings\n");
    EXPECT_EQ(read_line(line), "baud=115200 bits=8 parity=0 two-stop=0 rtscts=0 xonxoff=0 canonical=0 echo=0\n");
}

TEST(SerialLineModem, RaisesRtsAndLeavesDtrAtItsLevel) {
    for (const bool dtr : {true, false}) {
        SCOPED_TRACE(dtr ? "DTR raised before" : "DTR low before");
        set_dtr_directly(dtr);
        ASSERT_EQ(modem_lines() & kDtr, dtr ? kDtr : 0);
        s::SerialLine line;
        ASSERT_NO_THROW(line.open("\\\\.\\COM5"));
        const int lines = modem_lines();
        EXPECT_EQ(lines & kRts, kRts);
        EXPECT_EQ(lines & kDtr, dtr ? kDtr : 0);
    }
}

TEST_F(SerialLineTest, AReadReturnsWhatCameWithinOneWindow) {
    struct Case {
        std::string command;   // what the terminal is asked to do first ("" for nothing)
        std::size_t expected;  // the bytes the first read gives
    };
    const Case cases[] = {
        {"", 0},
        {"say hello\n", 5},
        {"later 100 delayed\n", 7},  // within the window: no second read needed
        {"blob 4000\n", 3072},       // a full read ends early; the rest stays for the next
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        if (!c.command.empty()) say(line, c.command);
        std::vector<std::uint8_t> bytes;
        const auto start = Clock::now();
        EXPECT_EQ(line.read(bytes, 3072), c.expected);
        EXPECT_EQ(bytes.size(), c.expected);
        const long long took = ms_since(start);
        if (c.expected < 3072) {
            EXPECT_GE(took, 250);  // the window is waited out
        }
        EXPECT_LT(took, 300 + kSlackMs);
    }
    std::vector<std::uint8_t> rest;
    EXPECT_EQ(line.read(rest, 3072), 928u);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), std::string(928, 'b'));
}

TEST_F(SerialLineTest, ReadsAppendToWhatTheCallerHolds) {
    say(line, "say abc\n");
    std::vector<std::uint8_t> bytes = {'x'};
    EXPECT_EQ(line.read(bytes, 2), 2u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xab");
    EXPECT_EQ(line.read(bytes, 10), 1u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xabc");
}

// The wait for a byte takes it off the line and hands it to the next read,
// first, with what came after it; a flush drops it as well.
TEST_F(SerialLineTest, AWaitForAByteKeepsItForTheNextRead) {
    auto start = Clock::now();
    EXPECT_FALSE(line.wait_readable());
    EXPECT_GE(ms_since(start), 250);  // one window, waited out
    EXPECT_LT(ms_since(start), 300 + kSlackMs);
    EXPECT_EQ(line.available(), 0u);

    say(line, "later 100 x\n");
    start = Clock::now();
    ASSERT_TRUE(line.wait_readable());
    EXPECT_LT(ms_since(start), 300 + kSlackMs);
    EXPECT_TRUE(line.wait_readable());  // the kept byte still counts
    EXPECT_EQ(line.available(), 1u);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(line.read(bytes, 3072), 1u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "x");

    say(line, "say hello\n");
    ASSERT_TRUE(line.wait_readable());
    // The rest comes: the kept byte and the four after it.
    EXPECT_TRUE(arrived(line, 5u)) << line.available();
    bytes.clear();
    EXPECT_EQ(line.read(bytes, 2), 2u);
    EXPECT_EQ(line.read(bytes, 10), 3u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");

    say(line, "say stale\n");
    ASSERT_TRUE(line.wait_readable());
    ASSERT_TRUE(arrived(line, 5u)) << line.available();
    line.flush_input();
    EXPECT_EQ(line.available(), 0u);
    bytes.clear();
    EXPECT_EQ(line.read(bytes, 3072), 0u);
}

TEST_F(SerialLineTest, WritesEveryByte) {
    const std::string payload(100000, 'w');
    say(line, "count 100000\n" + payload);
    EXPECT_EQ(read_line(line), "got 100000\n");
    EXPECT_NO_THROW(line.flush());
}

TEST_F(SerialLineTest, FlushInputDropsWhatWasNotRead) {
    say(line, "say stale\n");
    ASSERT_TRUE(arrived(line, 5u)) << line.available();
    line.flush_input();
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(line.read(bytes, 3072), 0u);
    say(line, "say fresh\n");
    EXPECT_EQ(line.read(bytes, 3072), 5u);
}

TEST_F(SerialLineTest, CloseEndsAReadOnAnotherThreadAndTheLineOpensAgain) {
    std::atomic<std::size_t> reads{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> bytes;
        try {
            while (line.is_open()) {
                line.read(bytes, 3072);
                ++reads;
            }
        } catch (const s::SerialLineError&) {
            // a read begun after the close
        }
    });
    // Closed while the reader is in one of its reads, after its first.
    EXPECT_TRUE(qor_test::eventually([&] { return reads.load() >= 1; }, milliseconds(kSlackMs)));
    const auto start = Clock::now();
    line.close();
    reader.join();
    EXPECT_LT(ms_since(start), kSlackMs);
    EXPECT_GE(reads, 1u);
    EXPECT_FALSE(line.is_open());
    std::vector<std::uint8_t> bytes;
    EXPECT_THROW(line.read(bytes, 1), s::SerialLineError);

    ASSERT_NO_THROW(line.open("COM5"));
    say(line, "say again\n");
    EXPECT_EQ(read_line(line) + "\n", "again\n");
}

TEST_F(SerialLineTest, AReadWhoseTimeOutTheDriverMissesIsCancelledAfterTheGrace) {
    // No read time-outs at all: the port holds a read until its bytes come,
    // as a driver that misses the window would.
    COMMTIMEOUTS none{};
    none.WriteTotalTimeoutConstant = s::write_bound_ms();
    ASSERT_TRUE(::SetCommTimeouts(line.platform().native_handle(), &none)) << ::GetLastError();

    std::promise<void> read_ended;
    const std::future<void> ended = read_ended.get_future();
    std::size_t got = 99;
    const auto start = Clock::now();
    std::thread reader([&] {
        std::vector<std::uint8_t> bytes;
        try {
            got = line.read(bytes, 1);
        } catch (const s::SerialLineError& error) {
            ADD_FAILURE() << error.what();
        }
        read_ended.set_value();
    });
    const long long bound = s::READ_WINDOW_MS + s::TRANSFER_GRACE_MS;
    const bool done = ended.wait_for(milliseconds(bound + kSlackMs)) == std::future_status::ready;
    const long long took = ms_since(start);
    if (!done) line.close();  // frees the reader, so that the failure is reported, not a hang
    reader.join();
    EXPECT_LT(took, bound + kSlackMs) << "the read outlived its grace";
    EXPECT_GE(took, bound - 100);
    EXPECT_EQ(got, 0u);

    // Opened again, the line has its own time-outs back and still talks.
    ASSERT_NO_THROW(line.open("COM5"));
    say(line, "say again\n");
    EXPECT_EQ(read_line(line) + "\n", "again\n");
}

TEST(SerialLineOpen, AMissingPortFailsWithItsCode) {
    s::SerialLine line;
    try {
        line.open("COM9");
        ADD_FAILURE() << "COM9 opened";
    } catch (const s::SerialLineError& error) {
        EXPECT_TRUE(error.code() == ERROR_FILE_NOT_FOUND || error.code() == ERROR_PATH_NOT_FOUND) << error.what();
        EXPECT_NE(std::string(error.what()).find("CreateFileW"), std::string::npos);
    }
    EXPECT_FALSE(line.is_open());
    EXPECT_EQ(s::device_path_of("COM12"), L"\\\\.\\COM12");
    EXPECT_EQ(s::device_path_of("\\\\.\\COM3"), L"\\\\.\\COM3");
}

// Run on its own (the terminal stays deaf afterwards). The bound (10 s) is
// shortened to 2 s here; the line takes it when it opens.
TEST_F(SerialLineTest, WriteBound_ATerminalThatStopsReadingEndsTheWriteAtTheBound) {
    EXPECT_EQ(s::write_bound_ms(), 10000u);
    const qor_test::WriteBound shortened(milliseconds(2000));
    line.close();
    ASSERT_NO_THROW(line.open("COM5"));
    say(line, "deaf\n");
    const std::string payload(8 << 20, 'd');  // more than the line's buffers hold
    const auto start = Clock::now();
    const std::size_t written = line.write(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    const long long took = ms_since(start);
    EXPECT_LT(written, payload.size());
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 2000 + kSlackMs);
}

}  // namespace
