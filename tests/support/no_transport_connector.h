#pragma once
// A connector with no transport: sending, cancelling, releasing and reading
// do nothing, so that what the base class does (signing, verifying) can be
// driven alone. The connector tests record what verification hands on
// (tests/connector/recording_connector.h); the benches sign frames and count
// verified replies with it.

#include <string>
#include <utility>

#include "connector/base_pos_connector.h"

namespace qor_test {

class NoTransportConnector : public qor::BasePosConnector {
public:
    explicit NoTransportConnector(std::string key) : BasePosConnector(std::move(key)) {}

    void send_transaction(std::string, int) override {}
    void cancel_waiting_pos_terminal() override {}
    void release() override {}
    void set_auto_read_response_after_sending(bool) override {}
    void read_response_with_thread() override {}
};

}  // namespace qor_test
