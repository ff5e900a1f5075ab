#pragma once
// A USB connector wired to a recording of everything it reports, with a
// terminal stand-in behind /dev/ttyUSB0 listed as a supported adapter.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log_recorder.h"
#include "terminal_stand_in.h"
#include "usb/pos_usb_connector.h"
#include "usb_fixture_helpers.h"
#include "usb/usb_job.h"
#include "usb_sandbox.h"

namespace usb_test {

// The connector's log lines and callable calls, in the order they happened.
using Reports = qor_test::LineRecorder;

class UsbConnectorTest : public testing::Test {
protected:
    static constexpr const char* kKey = "0123456789ABCDEF";

    void SetUp() override {
        QOR_SKIP_WITHOUT_USB_SANDBOX();
        sandbox = std::make_unique<UsbSandbox>();
        terminal = std::make_unique<TerminalStandIn>();
        plug_in_as_adapter(*sandbox, *terminal);
        connector = make_connector(reports);
    }

    void TearDown() override {
        if (terminal) terminal->join();
        connector.reset();
        terminal.reset();
        sandbox.reset();
    }

    std::unique_ptr<qor::PosUsbConnector> make_connector(Reports& to) {
        auto made = std::make_unique<qor::PosUsbConnector>(kKey);
        made->set_log_callback([&to](std::string line) { to.add("log: " + line); });
        made->init([&to] { to.add("waiting"); }, [&to](std::string reply) { to.add("received: " + reply); },
                   [&to] { to.add("timeout"); },
                   [&to](qor::PosConnectorException e) {
                       to.add("error: " + std::to_string(e.get_error_code()) + " " + e.get_message());
                   },
                   "");
        made->set_late_reply_callback([&to](std::string answer) { to.add("late: " + answer); });
        made->set_auto_read_response_after_sending(false);
        return made;
    }

    // The terminal answers the next request with these chunks, `gap` apart,
    // after `delay`.
    void answer_with(std::vector<std::string> chunks, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                     std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
        answer_next_request(*terminal, std::move(chunks), delay, gap);
    }

    // Sends and waits on the host's thread; returns how long the wait took.
    std::chrono::milliseconds transact(const std::string& request, int timeout_ms) {
        connector->send_transaction(request, timeout_ms);
        const auto start = std::chrono::steady_clock::now();
        connector->read_response_with_thread();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    // Every way out of a read leaves the port closed and no job behind.
    void expect_idle() {
        EXPECT_FALSE(qor_pos_usb::usb_job().current_serial_port());
        EXPECT_FALSE(qor::PosUsbConnector::is_job_still_running());
    }

    // Polls, with a sleep, until a read is running (at most `limit`).
    static bool wait_until_job_runs(std::chrono::milliseconds limit) { return wait_until_usb_job_runs(limit); }

    Reports reports;
    std::unique_ptr<UsbSandbox> sandbox;
    std::unique_ptr<TerminalStandIn> terminal;
    std::unique_ptr<qor::PosUsbConnector> connector;
};

}  // namespace usb_test
