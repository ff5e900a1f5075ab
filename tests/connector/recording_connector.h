#pragma once
// A connector with no transport: it records what verify_response hands on.

#include <mutex>
#include <string>
#include <vector>

#include "connector/base_pos_connector.h"

class RecordingConnector : public qor::BasePosConnector {
public:
    explicit RecordingConnector(std::string key, bool* destroyed = nullptr)
        : BasePosConnector(std::move(key)), destroyed(destroyed) {}
    ~RecordingConnector() override {
        if (destroyed) *destroyed = true;
    }

    void send_transaction(std::string, int) override {}
    void cancel_waiting_pos_terminal() override {}
    void release() override {}
    void set_auto_read_response_after_sending(bool) override {}
    void read_response_with_thread() override {}

    void handle_verified_response(const std::string& response) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(response);
    }

    std::vector<std::string> take_calls() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

private:
    bool* destroyed;
    std::mutex mutex;
    std::vector<std::string> calls;
};
