#pragma once
// What the fault tests share: each test starts and ends with both
// connectors released, checks that it leaves no thread or descriptor of the
// library behind, and reads outcomes back the way a host does.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process_probe.h"
#include "qor_pos_sdk.h"
#include "terminals.h"
#include "wide_text.h"

namespace reliability {

using qor_test::narrow;
using qor_test::wide;

using Clock = std::chrono::steady_clock;

inline long long ms(Clock::duration duration) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// What a host sees of one transaction.
struct Outcome {
    std::string reply;
    int code = 0;
    std::string message;
    long long wait_ms = 0;  // how long the wait blocked
};

// Reads the outcome back after a wait that returned `reply`.
inline Outcome outcome_of(std::string reply, Clock::time_point wait_started) {
    Outcome outcome;
    outcome.wait_ms = ms(Clock::now() - wait_started);
    outcome.reply = std::move(reply);
    outcome.code = QOR_GetErrorCode();
    outcome.message = narrow(QOR_GetErrorMessage());
    return outcome;
}

// Sends over IP and waits, on this thread.
inline Outcome transact(const std::string& request, int timeout_ms) {
    EXPECT_EQ(QOR_SendDataByIp(wide(request).c_str(), timeout_ms), 0);
    const auto started = Clock::now();
    std::string reply = narrow(QOR_WaitForResponse());
    return outcome_of(std::move(reply), started);
}

// Every line of the log files in the directory, in file-name order.
std::vector<std::string> log_lines(const std::filesystem::path& directory);
bool has_line_ending_with(const std::vector<std::string>& lines, const std::string& end);

class ExportsTest : public ::testing::Test {
protected:
    static constexpr const char* kKey = "fault-key";

    void SetUp() override {
        QOR_ReleaseUsbConnection();
        QOR_ReleaseIpConnection();
        threads_before = thread_count();
        descriptors_before = descriptor_count();
    }

    // Terminals and other helpers of the test are gone by now; what is
    // left would be the library's.
    void TearDown() override {
        QOR_ReleaseUsbConnection();
        QOR_ReleaseIpConnection();
        EXPECT_LE(wait_for_thread_count(threads_before, std::chrono::seconds(10)), threads_before)
            << "threads are left";
        EXPECT_EQ(wait_for_descriptor_count(descriptors_before, std::chrono::seconds(5)), descriptors_before)
            << "descriptors left:\n"
            << joined(descriptor_targets());
    }

    static void init_ip(const std::string& address = "127.0.0.1") {
        ASSERT_EQ(QOR_InitIpConnection(wide(address).c_str(), wide(kKey).c_str()), 0);
    }

    // The signed reply of the terminal: "@" + checksum + body.
    static std::string signed_reply(const std::string& body);

    std::size_t threads_before = 0;
    std::size_t descriptors_before = 0;
};

}  // namespace reliability
