// Opening, draining and closing the job's one port, on a pseudo-terminal
// through the real serial library.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "modem_ioctl_recorder.h"
#include "terminal_stand_in.h"
#include "usb/usb_drain.h"
#include "usb/usb_job.h"
#include "usb/usb_read_limits.h"
#include "usb/serial_line_posix.h"
#include "usb_sandbox.h"

namespace {

using namespace std::chrono_literals;
using usb_test::TerminalStandIn;
using usb_test::UsbSandbox;

// Gives each test a pseudo-terminal that is reachable as /dev/ttyUSB0 through a link in the
// sandbox. The port itself belongs to usb_job(), which outlives the single test.
class UsbPortSetup : public testing::Test {
protected:
    void SetUp() override {
        QOR_SKIP_WITHOUT_USB_SANDBOX();
        sandbox = std::make_unique<UsbSandbox>();
        terminal = std::make_unique<TerminalStandIn>();
        sandbox->add_device_link("ttyUSB0", terminal->slave_path());
        // The recorded calls are shared by the whole process, so those of an earlier test would
        // otherwise count in this one.
        usb_test::clear_modem_calls();
    }
    void TearDown() override {
        // The port is closed first, while the pseudo-terminal and the link under it still exist.
        // This also keeps a port left open by a failed test from reaching the next one.
        qor_pos_usb::usb_job().close_serial_port();
        terminal.reset();
        sandbox.reset();
    }
    // What the library's port reads within one window.
    std::string read_once() {
        // Without a port the result is an empty string, the same as when nothing arrives, so a
        // test that expects text fails in both cases.
        const auto port = qor_pos_usb::usb_job().current_serial_port();
        std::vector<std::uint8_t> bytes;
        if (port) port->read(bytes, qor_pos_usb::read_chunk_bytes);
        return std::string(bytes.begin(), bytes.end());
    }

    std::unique_ptr<UsbSandbox> sandbox;
    std::unique_ptr<TerminalStandIn> terminal;
};

// Reads the settings back through the slave's own descriptor, which works because they belong to
// the terminal device and not to the descriptor that set them.
TEST_F(UsbPortSetup, OpensAt115200EightNoneOneWithoutFlowControl) {
    qor_pos_usb::usb_job().open_serial_port("/dev/ttyUSB0");
    const auto port = qor_pos_usb::usb_job().current_serial_port();
    ASSERT_TRUE(port);
    EXPECT_TRUE(port->is_open());
    EXPECT_EQ(port->device_path(), "/dev/ttyUSB0");

    termios line{};
    ASSERT_EQ(tcgetattr(terminal->slave_descriptor(), &line), 0);
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B115200));
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY), 0u);

    // With both multipliers zero the limits do not grow with the size: a read waits 300 ms at most
    // and a write 10 s, for one byte or for thousands. The largest inter-byte value means that a
    // gap between bytes does not end a read early.
    const serial::Timeout timeout = port->platform().port.getTimeout();
    EXPECT_EQ(timeout.inter_byte_timeout, serial::Timeout::max());
    EXPECT_EQ(timeout.read_timeout_constant, 300u);
    EXPECT_EQ(timeout.read_timeout_multiplier, 0u);
    EXPECT_EQ(timeout.write_timeout_constant, 10000u);
    EXPECT_EQ(timeout.write_timeout_multiplier, 0u);
}

// Goes through the recorded requests, since the final state of the lines would not show one that
// was changed and then put back.
TEST_F(UsbPortSetup, RaisesRtsAndLeavesDtrAlone) {
    qor_pos_usb::usb_job().open_serial_port("/dev/ttyUSB0");
    bool rts_raised = false;
    for (const usb_test::ModemCall& call : usb_test::modem_calls()) {
        if (call.request == TIOCMBIS && (call.lines & TIOCM_RTS)) rts_raised = true;
        // TIOCMGET records the bits it returned, which change nothing, so DTR may appear there.
        if (call.request != TIOCMGET) {
            EXPECT_EQ(call.lines & TIOCM_DTR, 0) << "DTR was changed";
        }
        EXPECT_NE(call.request, static_cast<unsigned long>(TIOCMBIC)) << "a line was lowered";
    }
    EXPECT_TRUE(rts_raised);
}

// The port has no path and is never opened; its getters show the values stored for a later open.
TEST_F(UsbPortSetup, ConfigureAppliesTheLineSettingsToAnUnopenedPort) {
    serial::Serial port;
    qor_pos_usb::configure_serial_port(&port);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.getBaudrate(), 115200u);
    EXPECT_EQ(port.getBytesize(), serial::eightbits);
    EXPECT_EQ(port.getParity(), serial::parity_none);
    EXPECT_EQ(port.getStopbits(), serial::stopbits_one);
    EXPECT_EQ(port.getFlowcontrol(), serial::flowcontrol_none);
    EXPECT_EQ(port.getTimeout().read_timeout_constant, 300u);
}

// The two paths fail at different steps: ttyUSB1 links to a device that does not exist, so it
// cannot be opened, while ttyUSB2 is a regular file, which refuses terminal settings.
TEST_F(UsbPortSetup, AFailedOpenThrowsAndLeavesTheObjectForClosing) {
    sandbox->add_device_link("ttyUSB1", "/dev/missing-adapter");
    sandbox->add_regular_file("ttyUSB2");
    for (const char* path : {"/dev/ttyUSB1", "/dev/ttyUSB2"}) {
        EXPECT_ANY_THROW(qor_pos_usb::usb_job().open_serial_port(path)) << path;
        // The object stays after the exception, so a caller has to close after a failed open too.
        EXPECT_TRUE(qor_pos_usb::usb_job().current_serial_port()) << path;
        qor_pos_usb::usb_job().close_serial_port();
        EXPECT_FALSE(qor_pos_usb::usb_job().current_serial_port()) << path;
    }
}

TEST_F(UsbPortSetup, OpeningAgainClosesThePortLeftOpen) {
    qor_pos_usb::usb_job().open_serial_port("/dev/ttyUSB0");
    // Holding this reference keeps the replaced object alive, so it can still be asked whether it
    // is open, and its address cannot be reused for the second port.
    const auto first = qor_pos_usb::usb_job().current_serial_port();
    qor_pos_usb::usb_job().open_serial_port("/dev/ttyUSB0");
    const auto second = qor_pos_usb::usb_job().current_serial_port();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->is_open());
    EXPECT_TRUE(second->is_open());
}

TEST_F(UsbPortSetup, DrainDiscardsStaleBytesAndStopsAtTheFirstQuietRead) {
    // Sent before the port is opened, so the bytes are already waiting when the drain starts.
    terminal->send("stale status bytes");
    qor_pos_usb::usb_job().open_serial_port("/dev/ttyUSB0");
    const auto start = std::chrono::steady_clock::now();
    read_left_over_data_to_clear_buffer();
    const auto took = std::chrono::steady_clock::now() - start;
    // One read with the bytes, then one quiet window of 300 ms.
    EXPECT_GE(took, 250ms);
    // Leaves room for a slow machine but would catch a drain that goes on through many quiet
    // windows.
    EXPECT_LT(took, 2000ms);

    // Shows that the drain leaves the port open and usable, and that bytes arriving after it are
    // not lost.
    terminal->send("fresh");
    EXPECT_EQ(read_once(), "fresh");
}

// Once bytes have come, a read ends at the line's first pause instead of
// waiting out its window: a reply then ends one quiet window after its last
// byte. With nothing on the line it watches the whole window.
TEST_F(UsbPortSetup, AReadReturnsAtAPauseAfterItsBytesAndWatchesAQuietLineForTheWindow) {
    qor_pos_usb::usb_job().open_serial_port("/dev/ttyUSB0");
    terminal->send("reply bytes");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_once(), "reply bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - start, qor_pos_usb::read_window - 100ms);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_once(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, qor_pos_usb::read_window - 10ms);
}

// Both calls must return without an exception and without printing; the time limit on the second
// one shows that a failing read is not retried for long.
TEST_F(UsbPortSetup, DrainEndsQuietlyWithoutAPortOrOnAFailingRead) {
    testing::internal::CaptureStdout();
    read_left_over_data_to_clear_buffer();  // no port
    qor_pos_usb::usb_job().open_serial_port("/dev/ttyUSB0");
    terminal->unplug();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(read_left_over_data_to_clear_buffer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(UsbPortSetup, CloseDestroysThePortOnceAndPrintsNothing) {
    testing::internal::CaptureStdout();
    qor_pos_usb::usb_job().close_serial_port();  // no port: nothing but staying none
    EXPECT_FALSE(qor_pos_usb::usb_job().current_serial_port());

    qor_pos_usb::usb_job().open_serial_port("/dev/ttyUSB0");
    // The temporary shared pointer is gone at the end of this statement, so expired() after the
    // close proves that the job held the last reference.
    std::weak_ptr<qor_pos_usb::SerialLine> opened = qor_pos_usb::usb_job().current_serial_port();
    qor_pos_usb::usb_job().close_serial_port();
    EXPECT_TRUE(opened.expired());
    EXPECT_FALSE(qor_pos_usb::usb_job().current_serial_port());
    // A second close finds no port and must change nothing.
    qor_pos_usb::usb_job().close_serial_port();
    EXPECT_FALSE(qor_pos_usb::usb_job().current_serial_port());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
