// `qor_host ports` (and `usb` up to the port) on a private /dev and /sys/class/tty (the USB tests'
// sandbox), where the test decides which adapters are plugged in: the real
// serial library lists them and the tool tells supported ones apart.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "host_run.h"
#include "terminal_stand_in.h"
#include "usb_sandbox.h"

namespace {

TEST(HostPorts, ListsEveryPortWithHardwareIdAndVerdict) {
    QOR_SKIP_WITHOUT_USB_SANDBOX();
    usb_test::UsbSandbox sandbox;
    sandbox.add_regular_file("ttyACM0");
    for (const char* tty : {"ttyUSB0", "ttyUSB1", "ttyUSB2"}) sandbox.add_regular_file(tty);
    sandbox.add_usb_device("ttyUSB0", "0403", "6001");
    sandbox.add_usb_device("ttyUSB1", "067b", "2303", "A1B2");
    sandbox.add_usb_device("ttyUSB2", "05c6", "90db");

    // The fields exactly as the serial library gives them (a blank ends an id
    // without serial number; the sandbox names every device alike).
    const auto result = tools_test::run_host({"ports"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out,
              "/dev/ttyACM0\tn/a\tttyACM0\tunsupported\n"
              "/dev/ttyUSB0\tUSB VID:PID=0403:6001 \tProlific USB-Serial Controller \tunsupported\n"
              "/dev/ttyUSB1\tUSB VID:PID=067b:2303 SNR=A1B2\tProlific USB-Serial Controller A1B2\tsupported\n"
              "/dev/ttyUSB2\tUSB VID:PID=05c6:90db \tProlific USB-Serial Controller \tsupported\n");
}

TEST(HostPorts, SaysSoWhenThereIsNoPort) {
    QOR_SKIP_WITHOUT_USB_SANDBOX();
    usb_test::UsbSandbox sandbox;
    const auto result = tools_test::run_host({"ports"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "qor_host: no serial ports found\n");
}

}  // namespace

namespace {

// The usb command up to the port: without a supported adapter, and with one
// whose device cannot be opened as a serial port. Beside the library's error
// the tool shows the cause the library logged, the device and what to try.
TEST(HostUsb, AdapterFailuresExitWithOneAndTheLibrarysError) {
    QOR_SKIP_WITHOUT_USB_SANDBOX();
    const struct {
        const char* name;
        bool plugged;
        const char* err;
        std::vector<const char*> explained;
    } cases[] = {
        {"no adapter", false, "error 9: No USB device found.", {"'qor_host ports' lists the serial ports"}},
        {"adapter that is no terminal",
         true,
         "error 1: Unable to open USB serial port.",
         {"qor_host: the library logged: open(): ", "the adapter the library takes is /dev/ttyUSB0", "dialout",
          "fuser -v /dev/ttyUSB0"}},
    };
    for (const auto& c : cases) {
        usb_test::UsbSandbox sandbox;
        sandbox.add_regular_file("ttyUSB0");
        sandbox.add_usb_device("ttyUSB0", c.plugged ? "067b" : "0403", c.plugged ? "2303" : "6001");
        const auto result = tools_test::run_host({"usb", "--key", "demo-key", "--request", "{}", "--timeout", "500"});
        EXPECT_EQ(result.exit_status, 1) << c.name << ": " << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.name << ": " << result.err;
        for (const char* part : c.explained)
            EXPECT_NE(result.err.find(part), std::string::npos) << c.name << ": " << part << "\n" << result.err;
        EXPECT_EQ(result.out, "") << c.name;
    }
}

}  // namespace

namespace {

// A whole transaction over the serial line: the tool, with the modem-line
// shim preloaded, talks to a pseudo-terminal that the sandbox presents as a
// supported adapter at /dev/ttyUSB0.
TEST(HostUsb, RunsATransactionOverTheSerialLine) {
    QOR_SKIP_WITHOUT_USB_SANDBOX();
    using usb_test::TerminalStandIn;
    const std::string key = "demo-key";
    const std::string request = R"({"type":"sale","amount":990})";
    const std::string body = R"({"result":"approved"})";
    usb_test::UsbSandbox sandbox;
    TerminalStandIn terminal;
    sandbox.add_device_link("ttyUSB0", terminal.slave_path());
    sandbox.add_usb_device("ttyUSB0", "067b", "2303");
    terminal.play([&](TerminalStandIn& t) {
        const std::string frame = t.receive(std::chrono::seconds(20));
        if (TerminalStandIn::verified_request(frame, key) == request) t.send(qor_test::sign(body, key) + "\r\n");
    });

    tools_test::RunOptions options;
    // The shim is built without the sanitizers, so it comes before their
    // run-time in the list of loaded libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.set_env = {std::string("LD_PRELOAD=") + QOR_MODEM_LINES_SHIM,
                       std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
    const auto result =
        tools_test::run_host({"usb", "--key", key, "--request", request, "--timeout", "10000"}, options);
    terminal.join();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, body + "\n");
    ASSERT_EQ(terminal.received().size(), 1u);
    EXPECT_EQ(terminal.received()[0], qor_test::sign(request, key));
}

}  // namespace
