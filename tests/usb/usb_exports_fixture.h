#pragma once
// A host's view of the USB transport: the C interface with a log directory,
// and a terminal stand-in behind /dev/ttyUSB0 listed as a supported adapter.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor_pos_sdk.h"
#include "temp_dir.h"
#include "terminal_stand_in.h"
#include "usb/pos_usb_connector.h"
#include "usb_fixture_helpers.h"
#include "usb_sandbox.h"
#include "wide_text.h"

namespace usb_test {

using qor_test::wide;

class UsbExportsTest : public testing::Test {
protected:
    static constexpr const char* kKey = "host-and-terminal-key";

    void SetUp() override {
        QOR_SKIP_WITHOUT_USB_SANDBOX();
        sandbox = std::make_unique<UsbSandbox>();
        terminal = std::make_unique<TerminalStandIn>();
        plug_in_as_adapter(*sandbox, *terminal);
        ASSERT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);
        // Init clears the log directory, so it is set afterwards.
        ASSERT_EQ(QOR_SetLogDirectoryPath(wide(log_dir.path).c_str()), 0);
    }

    void TearDown() override {
        if (terminal) terminal->join();
        QOR_ReleaseUsbConnection();
        terminal.reset();
        sandbox.reset();
    }

    // The logged messages of every hourly file, without their time stamps.
    std::vector<std::string> log_lines() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(log_dir.path)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> lines;
        for (const auto& file : files) {
            std::ifstream in(file);
            std::string line;
            // "YYYY-MM-DD HH:MM:SS: " comes first on every line.
            while (std::getline(in, line)) lines.push_back(line.size() >= 21 ? line.substr(21) : line);
        }
        return lines;
    }
    std::vector<std::string> log_lines_starting_with(const std::string& prefix) const {
        return lines_starting_with(log_lines(), prefix);
    }
    bool logged(const std::string& line) const { return contains_line(log_lines(), line); }

    // The terminal answers the next request with these chunks, `gap` apart, after `delay`.
    void answer_with(std::vector<std::string> chunks, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                     std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
        answer_next_request(*terminal, std::move(chunks), delay, gap);
    }

    // QOR_SendDataByUsb then QOR_WaitForResponse; the reply as a wide text.
    std::wstring transact(const std::string& request, int timeout_ms) {
        EXPECT_EQ(QOR_SendDataByUsb(wide(request).c_str(), timeout_ms), 0);
        const wchar_t* reply = QOR_WaitForResponse();
        EXPECT_NE(reply, nullptr);
        return reply ? std::wstring(reply) : std::wstring();
    }

    static std::wstring error_message() { return QOR_GetErrorMessage(); }

    static bool wait_until_job_runs(std::chrono::milliseconds limit) { return wait_until_usb_job_runs(limit); }

    std::unique_ptr<UsbSandbox> sandbox;
    std::unique_ptr<TerminalStandIn> terminal;
    qor_test::TempDir log_dir{"qor-usb-log-"};
};

}  // namespace usb_test
