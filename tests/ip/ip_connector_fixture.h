#pragma once
// A connector driven directly, with every outcome and log line recorded and
// the thread each outcome arrived on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ip/bounded_read.h"
#include "ip/pos_ip_address_connector.h"
#include "ip/ip_job.h"
#include "ip/qor_pos_ip_address.h"
#include "ip_job_probe.h"
#include "ip_test_support.h"
#include "shortened_bounds.h"

namespace ip_test {

inline const std::string KEY = "connector-test-key";

struct Outcomes {
    mutable std::mutex mutex;
    int waiting = 0;
    std::vector<std::string> received;
    int timeouts = 0;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::thread::id> reporting_threads;  // received, time-out and error callables

    int timeout_count() const {
        std::lock_guard<std::mutex> lock(mutex);
        return timeouts;
    }
    std::vector<std::string> received_texts() const {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::vector<std::pair<int, std::string>> error_list() const {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
    bool nothing_reported() const {
        std::lock_guard<std::mutex> lock(mutex);
        return received.empty() && timeouts == 0 && errors.empty();
    }
};

class IpConnectorTest : public ::testing::Test {
protected:
    void make_connector(const std::string& address) {
        connector = std::make_unique<qor::PosIpAddressConnector>(address, KEY);
        connector->init([this] { note_waiting(); },
                        [this](std::string reply) {
                            std::lock_guard<std::mutex> lock(outcomes.mutex);
                            outcomes.received.push_back(std::move(reply));
                            outcomes.reporting_threads.push_back(std::this_thread::get_id());
                        },
                        [this] {
                            std::lock_guard<std::mutex> lock(outcomes.mutex);
                            ++outcomes.timeouts;
                            outcomes.reporting_threads.push_back(std::this_thread::get_id());
                        },
                        [this](qor::PosConnectorException error) {
                            std::lock_guard<std::mutex> lock(outcomes.mutex);
                            outcomes.errors.emplace_back(error.get_error_code(), error.get_message());
                            outcomes.reporting_threads.push_back(std::this_thread::get_id());
                        });
        connector->set_log_callback([this](std::string line) { log.add(std::move(line)); });
        connector->set_late_reply_callback([this](std::string answer) { late_answers.add(std::move(answer)); });
    }

    void note_waiting() {
        std::lock_guard<std::mutex> lock(outcomes.mutex);
        ++outcomes.waiting;
    }

    void TearDown() override {
        connector.reset();
        EXPECT_FALSE(qor::PosIpAddressConnector::is_job_still_running());
        EXPECT_EQ(qor_pos_ip::IpJobProbe::accepted_fd(), -1);
        EXPECT_EQ(qor_pos_ip::IpJobProbe::server_fd(), -1);
        EXPECT_EQ(qor_pos_ip::IpJobProbe::client_fd(), -1);
    }

    // Waits on a thread of its own, so the test thread can cancel or release.
    std::thread wait_in_background() {
        return std::thread([this] { connector->read_response_with_thread(); });
    }

    // Answers as the terminal does: connects to the reply port, writes the
    // text and closes. False when no connection was made or the write failed.
    static bool reply_as_terminal(const std::string& text) {
        const int reply = connect_from("127.0.0.1", "127.0.0.1", qor::PosIpAddressConnector::RESPONSE_PORT, 5s);
        if (reply < 0) return false;
        const bool sent = send_text(reply, text);
        close(reply);
        return sent;
    }

    // For the next case of a table: the connector logs into a recorder of its
    // own from now on (`log` keeps the earlier lines).
    LineRecorder& log_afresh() {
        case_logs.push_back(std::make_unique<LineRecorder>());
        LineRecorder* recorder = case_logs.back().get();
        connector->set_log_callback([recorder](std::string line) { recorder->add(std::move(line)); });
        return *recorder;
    }

    std::vector<std::unique_ptr<LineRecorder>> case_logs;  // outlive the connectors that log into them
    LineRecorder late_answers;                             // what reached the late-answer callable, from any connector
    std::unique_ptr<qor::PosIpAddressConnector> connector;
    Outcomes outcomes;
    LineRecorder log;
};

using qor_test::ReplyTimeCap;

}  // namespace ip_test
