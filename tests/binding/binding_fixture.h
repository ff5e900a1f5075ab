#pragma once
// What the binding tests share: the exports act on one process-wide state, so
// every test starts and ends with both connectors released, a cleared state
// and its own scratch directory for log files, removed afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binding/qor_pos_sdk_binding.h"
#include "qor_pos_sdk.h"
#include "temp_dir.h"
#include "wide_text.h"

namespace binding_test {

namespace fs = std::filesystem;
using qor_pos_sdk_binding::BindingState;
using qor_pos_sdk_binding::WideText;

// A copy of one stored text; "<null>" marks a null item.
inline std::wstring stored(WideText BindingState::*slot) {
    std::lock_guard<std::mutex> lock(qor_pos_sdk_binding::binding_state_mutex());
    const WideText& text = qor_pos_sdk_binding::binding_state().*slot;
    return text ? std::wstring(text.get()) : std::wstring(L"<null>");
}

inline int busy_flag() {
    std::lock_guard<std::mutex> lock(qor_pos_sdk_binding::binding_state_mutex());
    return qor_pos_sdk_binding::binding_state().g_send_data_status;
}

// As a hand-over does, a busy flag of -1 comes with an outcome in flight.
inline void set_busy_flag(int value) {
    std::lock_guard<std::mutex> lock(qor_pos_sdk_binding::binding_state_mutex());
    qor_pos_sdk_binding::BindingState& state = qor_pos_sdk_binding::binding_state();
    state.g_send_data_status = value;
    if (value == -1) qor_pos_sdk_binding::set_outcome_locked(state, QOR_OUTCOME_IN_FLIGHT);
}

// Records an outcome error of the transaction, as a connector's report does
// (every thread reads it), without touching the busy flag.
inline void set_transaction_error(int code, const std::string& message) {
    qor_pos_sdk_binding::WideText text = qor_pos_sdk_binding::widen(message);
    std::lock_guard<std::mutex> lock(qor_pos_sdk_binding::binding_state_mutex());
    qor_pos_sdk_binding::record_transaction_error_locked(qor_pos_sdk_binding::binding_state(), code, std::move(text));
}

// What another thread reads from the getters now.
inline std::pair<int, std::wstring> error_seen_by_another_thread() {
    std::pair<int, std::wstring> seen;
    std::thread reader([&] { seen = {QOR_GetErrorCode(), std::wstring(QOR_GetErrorMessage())}; });
    reader.join();
    return seen;
}

inline std::shared_ptr<qor::PosUsbConnector> usb_connector() {
    std::lock_guard<std::mutex> lock(qor_pos_sdk_binding::binding_state_mutex());
    return qor_pos_sdk_binding::binding_state().g_usb_connector;
}

inline std::shared_ptr<qor::PosIpAddressConnector> ip_connector() {
    std::lock_guard<std::mutex> lock(qor_pos_sdk_binding::binding_state_mutex());
    return qor_pos_sdk_binding::binding_state().g_ip_connector;
}

inline std::wstring error_message() { return std::wstring(QOR_GetErrorMessage()); }

using qor_test::wide;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The lines of every log file in the directory, in file-name order (the
// hour may turn while a test runs).
inline std::vector<std::string> log_lines(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
        std::istringstream content(read_file(file));
        for (std::string line; std::getline(content, line);) lines.push_back(line);
    }
    return lines;
}

// Every export that reaches a connector logs; an idle cancel logs two lines.
inline void log_through_the_exports() { EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0); }

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override { release_everything(); }

    // The scratch directory goes after this, with the fixture.
    void TearDown() override { release_everything(); }

    static void release_everything() {
        QOR_ReleaseUsbConnection();
        QOR_ReleaseIpConnection();
    }

    // A wide path inside the scratch directory.
    std::wstring path_in_scratch(const std::string& relative) const { return wide((scratch / relative).string()); }

    qor_test::TempDir scratch_dir{"qor-binding-"};
    const fs::path& scratch = scratch_dir.path;
};

}  // namespace binding_test
