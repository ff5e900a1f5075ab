/*
 * Collects the texts given to handle_verified_response in order of arrival, under a mutex, until
 * take_calls hands them over and leaves the list empty. The optional flag is set on destruction,
 * so it must outlive the connector.
 */
#pragma once
// A connector with no transport: it records what verify_response hands on.

#include <mutex>
#include <string>
#include <vector>

#include "no_transport_connector.h"

class RecordingConnector : public qor_test::NoTransportConnector {
public:
    explicit RecordingConnector(std::string key, bool* destroyed = nullptr)
        : NoTransportConnector(std::move(key)), destroyed(destroyed) {}
    ~RecordingConnector() override {
        if (destroyed) *destroyed = true;
    }

    void handle_verified_response(const std::string& response) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(response);
    }

    std::vector<std::string> take_calls() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        // After the swap a second take returns only calls made since this one.
        out.swap(calls);
        return out;
    }

private:
    bool* destroyed;
    std::mutex mutex;
    std::vector<std::string> calls;
};
