// The USB adapter is unplugged in the middle of a reply, through the
// exports, with the real serial library on a pseudo-terminal (the USB
// tests' stand-in and sandbox). What had arrived is dropped, the wait ends
// as a read failure, nothing of the library is left open or running, and
// an adapter plugged in again serves the next transaction.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "process_probe.h"
#include "qor_pos_sdk.h"
#include "terminal_stand_in.h"
#include "usb_sandbox.h"
#include "wide_text.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using usb_test::TerminalStandIn;

constexpr char kKey[] = "usb-fault-key";
const std::string kBody = "{\"status\":\"APPROVED\",\"amount\":\"8.20\",\"card\":\"****1234\"}";

TEST(UsbUnplug, UnpluggedInTheMiddleOfAReplyIsAReadFailureAndAReplugServesTheNextTransaction) {
    QOR_SKIP_WITHOUT_USB_SANDBOX();
    QOR_ReleaseUsbConnection();
    QOR_ReleaseIpConnection();
    const std::size_t threads_before = thread_count();
    const std::size_t descriptors_before = descriptor_count();
    {
        usb_test::UsbSandbox sandbox;
        auto terminal = std::make_unique<TerminalStandIn>();
        sandbox.add_device_link("ttyUSB0", terminal->slave_path());
        sandbox.add_usb_device("ttyUSB0", "067b", "2303");
        ASSERT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);

        const std::string reply = TerminalStandIn::sign(kBody, kKey);
        terminal->play([&reply](TerminalStandIn& t) {
            if (t.receive(5000ms).empty()) return;
            t.send(reply.substr(0, reply.size() / 2));
            std::this_thread::sleep_for(100ms);  // well inside the 300 ms read window
            t.unplug();
        });
        ASSERT_EQ(QOR_SendDataByUsb(L"{\"sale\":\"8.20\"}", 5000), 0);
        auto started = Clock::now();
        EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
        EXPECT_LT(Clock::now() - started, 3s);
        terminal->join();
        EXPECT_EQ(QOR_GetErrorCode(), 2);
        EXPECT_EQ(narrow(QOR_GetErrorMessage()), "Unable to read data.");

        // Plugged in again: a new line behind the same device name.
        terminal = std::make_unique<TerminalStandIn>();
        unlink("/dev/ttyUSB0");
        sandbox.add_device_link("ttyUSB0", terminal->slave_path());
        terminal->play([&reply](TerminalStandIn& t) {
            if (t.receive(5000ms).empty()) return;
            t.send(reply);
        });
        ASSERT_EQ(QOR_SendDataByUsb(L"{\"sale\":\"8.20\"}", 5000), 0);
        started = Clock::now();
        EXPECT_EQ(narrow(QOR_WaitForResponse()), kBody);
        EXPECT_LT(Clock::now() - started, 3s);
        terminal->join();
        EXPECT_EQ(QOR_GetErrorCode(), 0);
        QOR_ReleaseUsbConnection();
    }
    EXPECT_EQ(wait_for_thread_count(threads_before, 10s), threads_before);
    EXPECT_EQ(wait_for_descriptor_count(descriptors_before, 5s), descriptors_before)
        << "descriptors left:\n" << joined(descriptor_targets());
}

}  // namespace
}  // namespace reliability
